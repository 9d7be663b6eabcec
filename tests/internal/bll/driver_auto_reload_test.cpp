// The change tests of scheduled reloads: what in a group's device configuration and tables counts
// as a change, and what does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bll/driver_auto_reload.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// A parse failure marks the test failed with the JSON in the message, and an empty schema stands
// in, so the remaining rows still run. ASSERT_TRUE would not compile here, as it needs a void
// function.
entity::DeviceSchema Device(const Json& j) {
  auto d = entity::DeviceSchema::FromJSON(j);
  EXPECT_TRUE(d.has_value()) << j.dump();
  return d ? *d : entity::DeviceSchema{};
}

std::vector<entity::TableSchema> Tables(const Json& j) {
  std::vector<entity::TableSchema> out;
  for (const auto& t : j) {
    auto table = entity::TableSchema::FromJSON(t);
    EXPECT_TRUE(table.has_value()) << t.dump();
    if (table) out.push_back(*table);
  }
  return out;
}

// The edits below reach into tags and commands by index 0 and 1, so each must keep at least two
// entries.
const Json kDevice = {
    {"driver", "modbus"},
    {"groupId", "g1"},
    {"settings", {{"host", "10.0.0.1"}, {"port", 502}, {"opts", {{"retry", {1, 2}}}}}},
    {"tags", {{{"id", "t1"}, {"addr", 1}}, {{"id", "t2"}, {"addr", 2}}}},
    {"commands", {{{"name", "start"}, {"code", 1}}, {{"name", "stop"}, {"code", 2}}}},
    {"events", {{{"id", "e1"}}}},
};

// Applies a JSON merge patch to a copy: objects merge key by key, null removes a key, and an array
// is replaced whole. Patching settings with host null and slave 1 leaves port, opts and slave.
Json With(const Json& base, const Json& patch) {
  Json out = base;
  out.merge_patch(patch);
  return out;
}

TEST(DiffDeviceTest, ComparesSettingsTagsAndCommands) {
  Json swapped_tags = kDevice;
  std::swap(swapped_tags["tags"][0], swapped_tags["tags"][1]);
  Json swapped_commands = kDevice;
  std::swap(swapped_commands["commands"][0], swapped_commands["commands"][1]);
  Json tag_key_added = kDevice;
  // The saved tag lacks this key, so walking only the saved tag's keys would miss the change.
  tag_key_added["tags"][1]["scale"] = 10;
  Json tag_value = kDevice;
  tag_value["tags"][0]["addr"] = 9;
  Json tag_dropped = kDevice;
  tag_dropped["tags"].erase(1);
  Json tag_renamed = kDevice;
  // Still two tags on each side: comparing counts alone would not see this.
  tag_renamed["tags"][1]["id"] = "t3";
  Json command_value = kDevice;
  command_value["commands"][1]["code"] = 3;
  Json empty_settings = kDevice;
  empty_settings["settings"] = Json::object();
  // The patch replaces both tags by a single one whose id is a number. Its addr differs, 1 against
  // 7, so the pair compares equal only if such a tag is skipped.
  Json untexted = With(kDevice, {{"tags", {{{"id", 1}, {"addr", 1}}}}});
  Json untexted_changed = With(kDevice, {{"tags", {{{"id", 1}, {"addr", 7}}}}});
  struct Case {
    const char* name;
    Json saved, fresh;
    bool changed;
  };
  // Settings compare by value, nested ones too: 502 equals 502.0, but the array [1, 2] differs
  // from [2, 1]. In the row with host missing, slave takes its place, so both sides have three
  // keys and a size check would not be enough. Absent settings or tags count as empty ones.
  const Case cases[] = {
      {"identical", kDevice, kDevice, false},
      {"tags reordered", kDevice, swapped_tags, false},
      {"commands reordered", kDevice, swapped_commands, false},
      {"a key added to one tag", kDevice, tag_key_added, true},
      {"a tag value changed", kDevice, tag_value, true},
      {"a tag removed", kDevice, tag_dropped, true},
      {"a tag's id changed", kDevice, tag_renamed, true},
      {"a command value changed", kDevice, command_value, true},
      {"settings key missing", kDevice,
       With(kDevice, {{"settings", {{"host", nullptr}, {"slave", 1}}}}), true},
      {"settings key added", kDevice, With(kDevice, {{"settings", {{"slave", 1}}}}), true},
      {"nested settings value", kDevice,
       With(kDevice, {{"settings", {{"opts", {{"retry", {2, 1}}}}}}}), true},
      {"same number, other type", kDevice, With(kDevice, {{"settings", {{"port", 502.0}}}}), false},
      {"settings absent and empty", With(kDevice, {{"settings", nullptr}}), empty_settings, false},
      {"settings absent and set", With(kDevice, {{"settings", nullptr}}), kDevice, true},
      {"tags absent and empty", With(kDevice, {{"tags", nullptr}}),
       With(kDevice, {{"tags", Json::array()}}), false},
      {"tags absent and set", With(kDevice, {{"tags", nullptr}}), kDevice, true},
      // Tags without a text id cannot be matched and are left out of the comparison.
      {"untexted tag id", untexted, untexted_changed, false},
      {"driver, groupId and events", kDevice,
       With(kDevice, {{"driver", "opcua"}, {"groupId", "g2"}, {"events", Json::array()}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoReloadRunning::diffDevice(Device(c.saved), Device(c.fresh)), c.changed) << c.name;
  }
}

// Both flags start false, so setting one to true makes a real difference that the comparison has
// to ignore.
Json Record(const std::string& id, const std::string& name, const Json& device = kDevice) {
  return {{"id", id}, {"name", name}, {"device", device}, {"disable", false}, {"off", false}};
}

TEST(DiffTest, ComparesTablesByIdAndTheirRecords) {
  const Json saved = {
      {{"id", "tA"}, {"device", kDevice}, {"devices", {Record("r1", "泵1"), Record("r2", "泵2")}}},
      {{"id", "tB"}, {"device", kDevice}, {"devices", Json::array()}},
  };
  // Each row edits its own copy, so no edit leaks into saved or into another row.
  auto edit = [&](auto fn) {
    Json j = saved;
    fn(j);
    return j;
  };
  struct Case {
    const char* name;
    Json fresh;
    bool changed;
  };
  // Replacing tB by tC or r2 by r9 keeps the counts equal, so ids must be matched. The last row
  // changes tB, which has no records, so only a comparison of the table's own device can find it.
  const Case cases[] = {
      {"identical", saved, false},
      {"tables reordered", edit([](Json& j) { std::swap(j[0], j[1]); }), false},
      {"records reordered",
       edit([](Json& j) { std::swap(j[0]["devices"][0], j[0]["devices"][1]); }), false},
      {"a record's flags", edit([](Json& j) { j[0]["devices"][0]["off"] = true; }), false},
      {"a table added", edit([](Json& j) {
         j.push_back({{"id", "tC"}, {"device", kDevice}});
       }),
       true},
      {"a table replaced", edit([](Json& j) { j[1]["id"] = "tC"; }), true},
      {"a record added", edit([](Json& j) { j[1]["devices"].push_back(Record("r3", "泵3")); }),
       true},
      {"a record replaced", edit([](Json& j) { j[0]["devices"][1]["id"] = "r9"; }), true},
      {"a record renamed", edit([](Json& j) { j[0]["devices"][0]["name"] = "泵一"; }), true},
      {"a record's tag gains a key",
       edit([](Json& j) { j[0]["devices"][1]["device"]["tags"][0]["unit"] = "kPa"; }), true},
      {"a table's settings", edit([](Json& j) { j[1]["device"]["settings"]["port"] = 503; }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoReloadRunning::diff(Tables(saved), Tables(c.fresh)), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace bll
