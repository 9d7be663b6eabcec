// Parsing of the Modbus driver's start configuration: a complete document with record
// overrides, the defaults that depend on the register area, and malformed documents refused
// with a reason that names where the problem is.
#include "tools/modbus-driver/settings.h"

#include <gtest/gtest.h>

namespace modbusdrv {
namespace {

using Json = nlohmann::json;

// Wraps the driver's settings the way a document carries them: the id outside, everything else
// under "modbus".
Json Tag(const std::string& id, Json modbus) { return {{"id", id}, {"modbus", std::move(modbus)}}; }

// A start document as the service sends it: instance fields, the group's device, one table.
Json Document(Json device, Json table_tags, Json records) {
  // Within a table, "device" holds the settings and tags shared by its records, and "devices"
  // lists the records themselves. The extra pair of braces around the table makes "tables" a list
  // with one element. The unitId of 3 is fixed here, so each document built this way has a
  // table-level unit.
  return {
      {"id", "inst-1"},
      {"name", "line 1"},
      {"driverType", "modbus"},
      {"device", std::move(device)},
      {"tables",
       {{{"id", "t1"},
         {"device", {{"driver", "modbus"}, {"settings", {{"unitId", 3}}}, {"tags", table_tags}}},
         {"devices", std::move(records)}}}}};
}

TEST(ModbusSettings, CompleteDocumentWithRecordOverrides) {
  // Between them the tags cover each kind of entry: "speed" sets every layout option, "running"
  // leaves its type to the area, and "setpoint" is write-only.
  Json tags = {Tag("speed", {{"area", "holding"},
                             {"address", 10},
                             {"type", "float32"},
                             {"wordOrder", "little"},
                             {"byteOrder", "little"},
                             {"scale", 0.5},
                             {"deadband", 2}}),
               Tag("running", {{"area", "coil"}, {"address", 3}}),
               Tag("temp", {{"area", "input"}, {"address", 0}, {"type", "int16"}}),
               Tag("setpoint", {{"area", "holding"}, {"address", 20}, {"access", "write"}})};
  // r1 takes everything from the table, and r2 overrides the unit, replaces one tag and adds
  // another. r3 and r4 are switched off by two different keys, "disable" and "off".
  Json records = {{{"id", "r1"}, {"name", "one"}},
                  {{"id", "r2"},
                   {"device",
                    {{"settings", {{"unitId", 7}}},
                     {"tags",
                      {Tag("speed", {{"area", "holding"}, {"address", 40}, {"type", "uint32"}}),
                       Tag("extra", {{"area", "discrete"}, {"address", 1}})}}}}},
                  {{"id", "r3"}, {"disable", true}},
                  {{"id", "r4"}, {"off", true}}};
  // The values all differ from the defaults checked further down where those are known, so a
  // setting that was ignored would show. unitId 9 is the widest level and is overridden by the
  // table's 3.
  Json device = {{"host", "10.0.0.5"},  {"port", 1502},          {"unitId", 9},
                 {"timeoutMs", 300},    {"pollIntervalMs", 250}, {"backoffMs", 100},
                 {"backoffMaxMs", 800}, {"eventId", "tick"}};
  auto plan = ParsePlan(Document(device, tags, records).dump());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->instance_id, "inst-1");
  EXPECT_EQ(plan->device.host, "10.0.0.5");
  EXPECT_EQ(plan->device.port, 1502);
  EXPECT_EQ(plan->device.timeout.count(), 300);
  EXPECT_EQ(plan->device.poll_interval.count(), 250);
  EXPECT_EQ(plan->device.backoff.count(), 100);
  EXPECT_EQ(plan->device.backoff_max.count(), 800);
  EXPECT_EQ(plan->device.event_id, "tick");
  ASSERT_EQ(plan->records.size(), 2u);  // disabled and switched-off records are not served

  // Records are looked up by table id and record id together, and the result is a null pointer
  // when the plan doesn't serve that record.
  const RecordPlan* r1 = plan->Find("t1", "r1");
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->unit_id, 3);  // the table's settings win over the group's
  ASSERT_EQ(r1->tags.size(), 4u);
  const TagMap* speed = r1->Find("speed");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->area, Area::kHolding);
  EXPECT_EQ(speed->address, 10);
  EXPECT_EQ(speed->type, ValueType::kFloat32);
  EXPECT_EQ(speed->word_order, Order::kLittle);
  EXPECT_EQ(speed->byte_order, Order::kLittle);
  EXPECT_EQ(speed->scale, 0.5);
  EXPECT_EQ(speed->deadband, 2);
  // "access":"write" removes reading, although a holding register is readable by default.
  EXPECT_FALSE(r1->Find("setpoint")->readable);
  EXPECT_TRUE(r1->Find("setpoint")->writable);

  const RecordPlan* r2 = plan->Find("t1", "r2");
  ASSERT_NE(r2, nullptr);
  // The narrowest level wins: 9 from the device, 3 from the table, 7 from the record.
  EXPECT_EQ(r2->unit_id, 7);
  ASSERT_EQ(r2->tags.size(), 5u);  // the record's "speed" replaces the table's, "extra" is added
  EXPECT_EQ(r2->Find("speed")->address, 40);
  EXPECT_EQ(r2->Find("speed")->type, ValueType::kUint32);
  EXPECT_EQ(r2->Find("extra")->area, Area::kDiscrete);
  // The record's own tags must not leak into its neighbours: "extra" was added to r2 alone, and r1
  // still has the table's four.
  EXPECT_EQ(r1->Find("extra"), nullptr);
  EXPECT_EQ(plan->Find("t1", "r3"), nullptr);
}

TEST(ModbusSettings, DefaultsFollowTheArea) {
  // Only "area" and "address" are given, so whatever else is checked comes from the defaults. The
  // bit areas default to bool and the register areas to uint16; only coils and holding registers
  // become writable.
  struct Case {
    const char* area;
    ValueType type;
    bool writable;
  } cases[] = {{"coil", ValueType::kBool, true},
               {"discrete", ValueType::kBool, false},
               {"holding", ValueType::kUint16, true},
               {"input", ValueType::kUint16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    auto tag = ParseTag(Tag("x", {{"area", c.area}, {"address", 0}}));
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(tag->type, c.type);
    EXPECT_TRUE(tag->readable);
    EXPECT_EQ(tag->writable, c.writable);
    EXPECT_EQ(tag->byte_order, Order::kBig);
    EXPECT_EQ(tag->word_order, Order::kBig);
    EXPECT_EQ(tag->scale, 1);
    EXPECT_EQ(tag->deadband, 0);
  }
  // "host" is the one required setting. 502 is the standard port of Modbus TCP.
  auto device = ParseDeviceSettings({{"host", "h"}});
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->port, 502);
  EXPECT_EQ(device->unit_id, 1);
  EXPECT_EQ(device->event_id, "change");
}

TEST(ModbusSettings, MalformedDocumentsAreRefusedWithTheirReason) {
  // Valid parts shared by the cases, so that each document is wrong in one place and the reason
  // can't come from somewhere else.
  const Json good_device = {{"host", "127.0.0.1"}};
  const Json good_tag = Tag("speed", {{"area", "holding"}, {"address", 0}});
  // Puts the tag into the table's own list, which is why these reasons name the table and the tag
  // but no record, even though a record r1 exists.
  auto with_tag = [&](Json modbus) {
    return Document(good_device, {Tag("speed", std::move(modbus))}, {{{"id", "r1"}}}).dump();
  };
  // Both members are std::string because many documents are built at run time by dump(); a pointer
  // into such a temporary would dangle once the array is initialised.
  struct Case {
    std::string document;
    std::string reason;
  } cases[] = {
      {"[1,2]", "the configuration is not a JSON object"},
      {"{not json", "the configuration is not a JSON object"},
      {Document({{"port", 502}}, {good_tag}, {}).dump(), "device: \"host\" is required"},
      {Document({{"host", "h"}, {"port", 70000}}, {good_tag}, {}).dump(),
       "device: \"port\" must be an integer from 1 to 65535"},
      {Document({{"host", "h"}, {"backoffMs", 500}, {"backoffMaxMs", 100}}, {good_tag}, {}).dump(),
       "device: \"backoffMaxMs\" must not be below \"backoffMs\""},
      {Document({{"host", "h"}, {"pollIntervalMs", "fast"}}, {good_tag}, {}).dump(),
       "device: \"pollIntervalMs\" must be an integer from 50 to 3600000"},
      {Document(good_device, {{{"id", "speed"}, {"name", "转速"}}}, {}).dump(),
       "table \"t1\": tag \"speed\": needs a \"modbus\" object"},
      {Document(good_device, {{{"modbus", {{"area", "coil"}}}}}, {}).dump(),
       "table \"t1\": a tag needs a non-empty \"id\""},
      {Document(good_device, Json::object(), {}).dump(), "table \"t1\": \"tags\" must be a list"},
      {with_tag({{"area", "register"}, {"address", 0}}),
       "table \"t1\": tag \"speed\": \"area\" must be one of \"coil\", \"discrete\", \"holding\", "
       "\"input\""},
      {with_tag({{"address", 0}}), "table \"t1\": tag \"speed\": \"area\" is required"},
      {with_tag({{"area", "holding"}}), "table \"t1\": tag \"speed\": \"address\" is required"},
      {with_tag({{"area", "holding"}, {"address", -1}}),
       "table \"t1\": tag \"speed\": \"address\" must be an integer from 0 to 65535"},
      {with_tag({{"area", "holding"}, {"address", 65535}, {"type", "float32"}}),
       "table \"t1\": tag \"speed\": \"address\" must be an integer from 0 to 65534"},
      {with_tag({{"area", "holding"}, {"address", 0}, {"type", "double"}}),
       "table \"t1\": tag \"speed\": \"type\" must be one of \"bool\", \"int16\", \"uint16\", "
       "\"int32\", \"uint32\", \"float32\""},
      {with_tag({{"area", "holding"}, {"address", 0}, {"type", "bool"}}),
       "table \"t1\": tag \"speed\": type \"bool\" goes with coils and discrete inputs only, area "
       "\"holding\""},
      {with_tag({{"area", "coil"}, {"address", 0}, {"type", "int16"}}),
       "table \"t1\": tag \"speed\": type \"bool\" goes with coils and discrete inputs only, area "
       "\"coil\""},
      {with_tag({{"area", "holding"}, {"address", 0}, {"wordOrder", "middle"}}),
       "table \"t1\": tag \"speed\": \"wordOrder\" must be one of \"big\", \"little\""},
      {with_tag({{"area", "holding"}, {"address", 0}, {"scale", 0}}),
       "table \"t1\": tag \"speed\": \"scale\" must not be 0"},
      {with_tag({{"area", "holding"}, {"address", 0}, {"scale", "x"}}),
       "table \"t1\": tag \"speed\": \"scale\" must be a number"},
      {with_tag({{"area", "holding"}, {"address", 0}, {"deadband", -1}}),
       "table \"t1\": tag \"speed\": \"deadband\" must not be negative"},
      {with_tag({{"area", "input"}, {"address", 0}, {"access", "readwrite"}}),
       "table \"t1\": tag \"speed\": area \"input\" is read-only"},
      {Document(
           good_device, {good_tag},
           {{{"id", "r1"},
             {"device", {{"tags", {Tag("x", {{"area", "coil"}, {"address", 0}, {"scale", 2}})}}}}}})
           .dump(),
       "table \"t1\" record \"r1\": tag \"x\": \"scale\" does not apply to coils and discrete "
       "inputs"},
      {Document(good_device, {good_tag},
                {{{"id", "r1"}, {"device", {{"settings", {{"unitId", 300}}}}}}})
           .dump(),
       "table \"t1\" record \"r1\": settings: \"unitId\" must be an integer from 0 to 247, or "
       "255"},
      {Document({{"host", "h"}, {"unitId", 250}}, {good_tag}, {}).dump(),
       "device: \"unitId\" must be an integer from 0 to 247, or 255"},
      {Document(good_device, {good_tag}, {{{"name", "no id"}}}).dump(),
       "table \"t1\": every record needs an \"id\""},
  };
  // Limits can depend on other fields. A float32 takes two registers, so its highest start address
  // is 65534 instead of 65535. Unit ids run from 0 to 247 plus 255, so 250 falls into the gap and
  // is refused just like 300.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto plan = ParsePlan(c.document);
    ASSERT_FALSE(plan);
    // The full reason is compared, including its path: "device:" for the connection settings, the
    // table and tag for a shared tag, and the record as well when the mistake is in a record's
    // override.
    EXPECT_EQ(plan.error(), c.reason);
  }
}

}  // namespace
}  // namespace modbusdrv
