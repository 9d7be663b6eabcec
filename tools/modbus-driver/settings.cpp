// Parsing of the start configuration into a Plan: group settings, then each table's tags, then
// each record's own settings and tags (a record's tag replaces the table's tag of the same id).
#include "settings.h"

#include <fmt/format.h>
#include <cmath>
#include <map>
#include <optional>

namespace modbusdrv {
namespace {

using Json = nlohmann::json;
// Carries either the value or a finished error sentence; callers add the tag, table or record name
// in front as the error travels up.
template <typename T>
using Parsed = std::expected<T, std::string>;

// An optional integer member within [lo, hi]; `fallback` when absent or null.
Parsed<int64_t> IntField(const Json& obj, const char* key, int64_t fallback, int64_t lo,
                         int64_t hi) {
  // Only a JSON integer passes, so 5.0 and "5" are rejected. The type test comes before get
  // because get throws on a text or an object.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi) {
    return std::unexpected(fmt::format("\"{}\" must be an integer from {} to {}", key, lo, hi));
  }
  return it->get<int64_t>();
}

// An optional text member that must be one of `choices`; the index of the one given.
Parsed<size_t> ChoiceField(const Json& obj, const char* key, size_t fallback,
                           std::initializer_list<const char*> choices) {
  // The index follows the order of `choices`: for the areas, "holding" gives 2. The fallback is
  // returned unchecked, so a caller may pass an index outside the list to recognise an absent
  // member.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  std::string names;
  size_t n = 0;
  for (const char* c : choices) {
    if (it->is_string() && it->get<std::string>() == c) return n;
    // Counts the choices passed over and builds the list for the error text; the comma is left out
    // only before the first name, while n is still 0.
    names += (n++ ? ", " : "") + fmt::format("\"{}\"", c);
  }
  return std::unexpected(fmt::format("\"{}\" must be one of {}", key, names));
}

// Integers are accepted as well as fractions. An absent or null member gives the fallback, which
// is not checked here.
Parsed<double> NumberField(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    return std::unexpected(fmt::format("\"{}\" must be a number", key));
  }
  return it->get<double>();
}

// Reads a whole number of milliseconds from `lo` up to 3600000, which is one hour; the fallback
// comes in as a duration and is counted in milliseconds too.
Parsed<std::chrono::milliseconds> MsField(const Json& obj, const char* key,
                                          std::chrono::milliseconds fallback, int64_t lo) {
  auto v = IntField(obj, key, fallback.count(), lo, 3600000);
  if (!v) return std::unexpected(v.error());
  return std::chrono::milliseconds(*v);
}

// A unit id: 0 to 247, or 255 (what a Modbus TCP gateway takes for "the device itself").
Parsed<int> UnitField(const Json& obj, int fallback) {
  auto unit = IntField(obj, "unitId", fallback, 0, 255);
  // IntField only bounds the range to 0..255, so the gap from 248 to 254 is cut out here: 247 and
  // 255 pass, 250 fails.
  if (!unit || (*unit > 247 && *unit != 255)) {
    return std::unexpected("\"unitId\" must be an integer from 0 to 247, or 255");
  }
  return static_cast<int>(*unit);
}

// Fills the register mapping of `tag` from its "modbus" object.
std::optional<std::string> ParseMapping(const Json& m, TagMap& tag) {
  // 99 lies outside the four indexes 0 to 3, so it can only mean that the member was absent or
  // null.
  auto area = ChoiceField(m, "area", 99, {"coil", "discrete", "holding", "input"});
  if (!area) return area.error();
  if (*area == 99) return "\"area\" is required";
  // The cast works because the choices are listed in the order of the Area enumerators. The type
  // and order lists below depend on their enums in the same way, so change both together.
  tag.area = static_cast<Area>(*area);
  bool bits = tag.area == Area::kCoil || tag.area == Area::kDiscrete;
  // Without a "type", a coil or discrete input becomes bool (index 0) and a register becomes
  // uint16 (index 2).
  auto type = ChoiceField(m, "type", bits ? 0 : 2,
                          {"bool", "int16", "uint16", "int32", "uint32", "float32"});
  if (!type) return type.error();
  tag.type = static_cast<ValueType>(*type);
  // Rejects the mismatch in both directions: a bool on a holding or input register, and a numeric
  // type on a coil or discrete input.
  if (bits != (tag.type == ValueType::kBool)) {
    return fmt::format("type \"bool\" goes with coils and discrete inputs only, area \"{}\"",
                       AreaName(tag.area));
  }
  if (!m.contains("address")) return "\"address\" is required";
  // The upper bound keeps the last word of the value inside the 16-bit address space: a uint16 may
  // start at 65535, a float32 only at 65534 because it also takes 65535. The type must therefore
  // be known before this line.
  auto address = IntField(m, "address", 0, 0, 65536 - WordCount(tag.type));
  if (!address) return address.error();
  tag.address = static_cast<int>(*address);
  auto byte_order = ChoiceField(m, "byteOrder", 0, {"big", "little"});
  if (!byte_order) return byte_order.error();
  auto word_order = ChoiceField(m, "wordOrder", 0, {"big", "little"});
  if (!word_order) return word_order.error();
  tag.byte_order = static_cast<Order>(*byte_order);
  tag.word_order = static_cast<Order>(*word_order);
  auto scale = NumberField(m, "scale", 1);
  if (!scale) return scale.error();
  if (*scale == 0) return "\"scale\" must not be 0";
  // An explicit scale of 1 is still accepted for bits, since it changes nothing.
  if (bits && *scale != 1) return "\"scale\" does not apply to coils and discrete inputs";
  tag.scale = *scale;
  auto deadband = NumberField(m, "deadband", 0);
  if (!deadband) return deadband.error();
  if (*deadband < 0) return "\"deadband\" must not be negative";
  tag.deadband = *deadband;
  bool may_write = tag.area == Area::kCoil || tag.area == Area::kHolding;
  // Without an "access", the tag gets all its area permits: readwrite for coils and holding
  // registers, read for the other two.
  auto access = ChoiceField(m, "access", may_write ? 2 : 0, {"read", "write", "readwrite"});
  if (!access) return access.error();
  // Index 0 is read, 1 is write and 2 is readwrite, so only "write" removes reading and only
  // "read" removes writing.
  tag.readable = *access != 1;
  tag.writable = *access != 0;
  if (tag.writable && !may_write) {
    return fmt::format("area \"{}\" is read-only", AreaName(tag.area));
  }
  return std::nullopt;
}

// The tags of a `device` object, each by id, appended to or replacing those in `tags`.
std::optional<std::string> MergeTags(const Json& device, std::vector<TagMap>& tags) {
  // A missing device arrives as null and simply contributes no tags, which is not an error.
  if (!device.is_object()) return std::nullopt;
  auto list = device.find("tags");
  if (list == device.end() || list->is_null()) return std::nullopt;
  if (!list->is_array()) return "\"tags\" must be a list";
  for (const auto& entry : *list) {
    auto tag = ParseTag(entry);
    if (!tag) return tag.error();
    // Ids stay unique in `tags`. This also covers a repeat within one list, where the later entry
    // wins but keeps the earlier one's position.
    auto same = std::find_if(tags.begin(), tags.end(), [&](auto& t) { return t.id == tag->id; });
    // The replacement is whole, not field by field: if a table tag has scale 0.1 and the record's
    // tag with the same id gives no scale, the result has scale 1.
    if (same != tags.end()) {
      *same = std::move(*tag);
    } else {
      tags.push_back(std::move(*tag));
    }
  }
  return std::nullopt;
}

// The unit id from a `device` object's settings, or `fallback`.
Parsed<int> UnitOf(const Json& device, int fallback) {
  // A device or settings member that is absent or not an object leaves the inherited unit id in
  // force.
  if (!device.is_object()) return fallback;
  auto settings = device.find("settings");
  if (settings == device.end() || !settings->is_object()) return fallback;
  auto unit = UnitField(*settings, fallback);
  if (!unit) return std::unexpected("settings: " + unit.error());
  return *unit;
}

// The plans of one table's records.
std::optional<std::string> ParseTable(const Json& table, int group_unit, Plan& plan) {
  // The object test must come first, because value() throws on anything that is not an object.
  if (!table.is_object() || !table.value("id", Json()).is_string()) {
    return "every table needs an \"id\"";
  }
  const std::string id = table["id"];
  const Json device = table.value("device", Json());
  std::vector<TagMap> tags;
  // Unit ids are inherited downwards: with group 1, table 5 and a record that names none, the
  // record polls unit 5; a record with its own 7 gets 7.
  auto table_unit = UnitOf(device, group_unit);
  if (!table_unit) return fmt::format("table \"{}\": {}", id, table_unit.error());
  if (auto err = MergeTags(device, tags)) return fmt::format("table \"{}\": {}", id, *err);
  const Json records = table.value("devices", Json());
  if (!records.is_null() && !records.is_array()) {
    return fmt::format("table \"{}\": \"devices\" must be a list", id);
  }
  // An absent or null "devices" becomes an empty list, so the table adds no records and parsing
  // still succeeds.
  for (const auto& rec : records.is_array() ? records : Json::array()) {
    if (!rec.is_object() || !rec.value("id", Json()).is_string()) {
      return fmt::format("table \"{}\": every record needs an \"id\"", id);
    }
    // Only a JSON true switches a record off; the text "true" or the number 1 does not. The skip
    // comes after the id check but before the tags are parsed, so bad tags in a disabled record
    // don't fail the plan.
    if (rec.value("disable", Json()) == true || rec.value("off", Json()) == true) continue;
    // Each record starts from its own copy of the table's tags, so what it overrides can't leak
    // into the next record.
    RecordPlan r{id, rec["id"], *table_unit, tags};
    const Json rec_device = rec.value("device", Json());
    auto unit = UnitOf(rec_device, *table_unit);
    // The tags are merged only if the unit id was valid; otherwise its error is carried into the
    // same check below.
    auto err = unit ? MergeTags(rec_device, r.tags) : unit.error();
    if (err) return fmt::format("table \"{}\" record \"{}\": {}", id, r.id, *err);
    r.unit_id = *unit;
    plan.records.push_back(std::move(r));
  }
  return std::nullopt;
}

}  // namespace

const char* AreaName(Area area) {
  // Indexed by the enumerator's value, so the names must stay in the order of Area.
  static constexpr const char* kNames[] = {"coil", "discrete", "holding", "input"};
  return kNames[static_cast<int>(area)];
}

int WordCount(ValueType type) {
  return type == ValueType::kInt32 || type == ValueType::kUint32 || type == ValueType::kFloat32 ? 2
                                                                                                : 1;
}

// The pointer leads into `tags` and is valid only while that vector is neither changed nor
// destroyed; nullptr means there is no such tag.
const TagMap* RecordPlan::Find(std::string_view tag_id) const {
  for (const auto& t : tags) {
    if (t.id == tag_id) return &t;
  }
  return nullptr;
}

// Both ids must match, since record ids are not checked for uniqueness across tables. The first
// match wins, and the pointer leads into `records`.
const RecordPlan* Plan::Find(std::string_view table, std::string_view record) const {
  for (const auto& r : records) {
    if (r.table == table && r.id == record) return &r;
  }
  return nullptr;
}

std::expected<TagMap, std::string> ParseTag(const Json& tag) {
  if (!tag.is_object()) return std::unexpected("a tag must be an object");
  auto id = tag.find("id");
  // The order matters: get<std::string> would throw on a non-text id, so its type is tested first.
  if (id == tag.end() || !id->is_string() || id->get<std::string>().empty()) {
    return std::unexpected("a tag needs a non-empty \"id\"");
  }
  TagMap out;
  out.id = *id;
  auto m = tag.find("modbus");
  if (m == tag.end() || !m->is_object()) {
    return std::unexpected(fmt::format("tag \"{}\": needs a \"modbus\" object", out.id));
  }
  if (auto err = ParseMapping(*m, out)) {
    return std::unexpected(fmt::format("tag \"{}\": {}", out.id, *err));
  }
  return out;
}

std::expected<DeviceSettings, std::string> ParseDeviceSettings(const Json& device) {
  auto fail = [](const std::string& e) { return std::unexpected("device: " + e); };
  // ParsePlan passes null when the document has no "device", so a missing object ends here with an
  // error.
  if (!device.is_object()) return fail("the group's device settings must be an object");
  DeviceSettings s;
  auto host = device.find("host");
  if (host == device.end() || !host->is_string() || host->get<std::string>().empty()) {
    return fail("\"host\" is required");
  }
  s.host = *host;
  auto port = IntField(device, "port", 502, 1, 65535);
  if (!port) return fail(port.error());
  s.port = static_cast<int>(*port);
  auto unit = UnitField(device, 1);
  if (!unit) return fail(unit.error());
  s.unit_id = *unit;
  // The fallbacks are the member initialisers of DeviceSettings, so those defaults are changed in
  // the header alone.
  auto timeout = MsField(device, "timeoutMs", s.timeout, 1);
  auto poll = MsField(device, "pollIntervalMs", s.poll_interval, 50);
  auto backoff = MsField(device, "backoffMs", s.backoff, 10);
  auto backoff_max = MsField(device, "backoffMaxMs", s.backoff_max, 10);
  // All four are parsed before any is checked; the list order decides which error is reported when
  // several are wrong.
  for (const auto* v : {&timeout, &poll, &backoff, &backoff_max}) {
    if (!*v) return fail(v->error());
  }
  s.timeout = *timeout;
  s.poll_interval = *poll;
  s.backoff = *backoff;
  s.backoff_max = *backoff_max;
  // Compared after the defaults are filled in: a "backoffMs" of 20000 alone fails, because the
  // maximum is still 10000.
  if (s.backoff_max < s.backoff) return fail("\"backoffMaxMs\" must not be below \"backoffMs\"");
  auto event = device.find("eventId");
  // Absent or null keeps the default "change", while an empty text is refused rather than treated
  // as absent.
  if (event != device.end() && !event->is_null()) {
    if (!event->is_string() || event->get<std::string>().empty()) {
      return fail("\"eventId\" must be a non-empty text");
    }
    s.event_id = *event;
  }
  return s;
}

std::expected<Plan, std::string> ParsePlan(std::string_view document) {
  // The false argument turns exceptions off, so malformed text yields a discarded value that the
  // next check catches.
  Json doc = Json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected("the configuration is not a JSON object");
  }
  Plan plan;
  // A missing or non-text id is not an error here; the instance id is then left empty.
  plan.instance_id = doc.value("id", Json()).is_string() ? doc["id"].get<std::string>() : "";
  auto device = ParseDeviceSettings(doc.value("device", Json()));
  if (!device) return std::unexpected(device.error());
  plan.device = std::move(*device);
  const Json tables = doc.value("tables", Json());
  if (!tables.is_null() && !tables.is_array()) {
    return std::unexpected("\"tables\" must be a list");
  }
  for (const auto& table : tables.is_array() ? tables : Json::array()) {
    // The first failing table ends the parse, and the partly filled plan is dropped with it.
    if (auto err = ParseTable(table, plan.device.unit_id, plan)) return std::unexpected(*err);
  }
  return plan;
}

}  // namespace modbusdrv
