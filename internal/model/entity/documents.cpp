// Invocation and configuration documents: JSON forms.
#include "internal/model/entity/documents.h"

#include <stdexcept>

namespace entity {
namespace {

// A nested document that is always present in its parent.
template <typename T>
void Nested(JsonReader& r, std::string_view key, T* out) {
  // Converts invocation and configuration documents between JSON and their structs. Each FromJSON
  // reads its keys through one JsonReader without checking the single reads; Done settles the
  // outcome at the end from the reader and the filled struct. Each ToJSON builds an ordered
  // object, so keys appear in the order they are put. Key names are spelled out in both
  // directions, so a renamed or added key has to change in both.
  std::optional<T> v;
  r.Doc(key, &v);
  // When no document was read, *out keeps the value it was constructed with, so the parent's
  // member is usable either way.
  if (v) *out = std::move(*v);
}


}  // namespace

errors::Result<ElectronicSignature> ElectronicSignature::FromJSON(const Json& j) {
  ElectronicSignature v;
  JsonReader r(j, "ElectronicSignature");
  r.Str("username", &v.username);
  r.Strings("authorizer", &v.authorizer);
  r.Str("causeDescription", &v.causeDescription);
  return Done(r, std::move(v));
}

OrderedJson ElectronicSignature::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "username", username, false);
  PutStrings(o, "authorizer", authorizer, false);
  PutStr(o, "causeDescription", causeDescription, false);
  return o;
}

errors::Result<Command> Command::FromJSON(const Json& j) {
  Command v;
  JsonReader r(j, "Command");
  r.Str("table", &v.table);
  r.Str("tableData", &v.tableData);
  r.Str("name", &v.name);
  r.Int("retry", &v.retry);
  r.Object("params", &v.params);
  r.Str("paramsScript", &v.paramsScript);
  r.Docs("signatures", &v.signatures);
  r.Strings("authorizers", &v.authorizers);
  return Done(r, std::move(v));
}

OrderedJson Command::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "table", table, false);
  PutStr(o, "tableData", tableData, false);
  PutStr(o, "name", name, false);
  // Assigned directly, so a retry of 0 is written as 0.
  o["retry"] = retry;
  PutJson(o, "params", params, false);
  PutStr(o, "paramsScript", paramsScript, false);
  PutDocs(o, "signatures", signatures, false);
  PutStrings(o, "authorizers", authorizers, false);
  return o;
}

errors::Result<WriteTag> WriteTag::FromJSON(const Json& j) {
  WriteTag v;
  JsonReader r(j, "WriteTag");
  r.Str("table", &v.table);
  r.Str("tableData", &v.tableData);
  r.Str("id", &v.id);
  // Any, where Command reads its params with Object: the value of a tag write need not be an
  // object.
  r.Any("params", &v.params);
  return Done(r, std::move(v));
}

OrderedJson WriteTag::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "table", table, false);
  PutStr(o, "tableData", tableData, false);
  PutStr(o, "id", id, false);
  PutJson(o, "params", params, false);
  return o;
}

errors::Result<BatchRunConfig> BatchRunConfig::FromJSON(const Json& j) {
  BatchRunConfig v;
  JsonReader r(j, "BatchRunConfig");
  r.Str("tableId", &v.tableId);
  r.Strings("tableDataIds", &v.tableDataIds);
  r.Str("query", &v.query);
  r.Str("type", &v.type);
  // The command is a plain member with no unset state, hence Nested; without the key it stays a
  // default Command.
  Nested(r, "command", &v.command);
  r.Docs("signatures", &v.signatures);
  r.Strings("authorizers", &v.authorizers);
  return Done(r, std::move(v));
}

OrderedJson BatchRunConfig::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "tableId", tableId, false);
  PutStrings(o, "tableDataIds", tableDataIds, false);
  PutStr(o, "query", query, false);
  PutStr(o, "type", type, false);
  // Written even if the input had no command: the output then holds an object built from a default
  // Command, not null.
  o["command"] = command.ToJSON();
  PutDocs(o, "signatures", signatures, false);
  PutStrings(o, "authorizers", authorizers, false);
  return o;
}

errors::Result<DriverInstanceAutoReload> DriverInstanceAutoReload::FromJSON(const Json& j) {
  DriverInstanceAutoReload v;
  JsonReader r(j, "DriverInstanceAutoReload");
  r.Bool("disable", &v.disable);
  r.Str("cronExpression", &v.cronExpression);
  return Done(r, std::move(v));
}

OrderedJson DriverInstanceAutoReload::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  // Both keys are written as they stand, so a default document still shows its disable flag and an
  // empty cronExpression as "".
  o["disable"] = disable;
  o["cronExpression"] = cronExpression;
  return o;
}

errors::Result<DeviceSchema> DeviceSchema::FromJSON(const Json& j) {
  DeviceSchema v;
  JsonReader r(j, "DeviceSchema");
  r.Str("driver", &v.driver);
  r.Str("groupId", &v.groupId);
  r.Object("settings", &v.settings);
  r.Objects("tags", &v.tags);
  r.Objects("commands", &v.commands);
  r.Objects("events", &v.events);
  return Done(r, std::move(v));
}

OrderedJson DeviceSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "driver", driver, false);
  PutStr(o, "groupId", groupId, false);
  PutJson(o, "settings", settings, false);
  // The three lists share one output rule. The pairs hold pointers, so no list is copied, and the
  // braced list compiles only while all three members have the same type.
  for (auto [key, list] :
       {std::pair{"tags", &tags}, std::pair{"commands", &commands}, std::pair{"events", &events}}) {
    // Keeps an unset list apart from an empty one, and guards the double dereference below. With
    // tags unset, commands empty and one event, the output is "tags": null, "commands": [],
    // "events": [{...}].
    if (!*list) {
      o[key] = nullptr;
      continue;
    }
    OrderedJson a = OrderedJson::array();
    for (const auto& e : **list) a.push_back(OrderedJson(e));
    o[key] = std::move(a);
  }
  return o;
}

errors::Result<TableDataSchema> TableDataSchema::FromJSON(const Json& j) {
  TableDataSchema v;
  JsonReader r(j, "TableDataSchema");
  r.Str("id", &v.id);
  r.Str("name", &v.name);
  Nested(r, "device", &v.device);
  r.Bool("disable", &v.disable);
  r.Bool("off", &v.off);
  return Done(r, std::move(v));
}

OrderedJson TableDataSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, false);
  PutStr(o, "name", name, false);
  // The device is a plain member too, so it is written as an object even when the input had none.
  o["device"] = device.ToJSON();
  o["disable"] = disable;
  o["off"] = off;
  return o;
}

errors::Result<TableSchema> TableSchema::FromJSON(const Json& j) {
  TableSchema v;
  JsonReader r(j, "TableSchema");
  r.Str("id", &v.id);
  Nested(r, "device", &v.device);
  // A table carries both a device of its own and a list of devices; the two keys are read
  // independently and neither fills in for the other.
  r.Docs("devices", &v.devices);
  return Done(r, std::move(v));
}

OrderedJson TableSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, false);
  o["device"] = device.ToJSON();
  PutDocs(o, "devices", devices, false);
  return o;
}

errors::Result<TableStruct> TableStruct::FromJSON(const Json& j) {
  TableStruct v;
  JsonReader r(j, "TableStruct");
  r.Str("id", &v.id);
  Nested(r, "device", &v.device);
  return Done(r, std::move(v));
}

OrderedJson TableStruct::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, false);
  o["device"] = device.ToJSON();
  return o;
}

errors::Result<DriverInstanceConfig> DriverInstanceConfig::FromJSON(const Json& j) {
  DriverInstanceConfig v;
  JsonReader r(j, "DriverInstanceConfig");
  r.Str("id", &v.id);
  r.Str("name", &v.name);
  r.Str("driverType", &v.driverType);
  // Here device is read as a free JSON object and written back with PutJson, unlike the table
  // documents, where the same key holds a nested document with fixed keys.
  r.Object("device", &v.device);
  r.Docs("tables", &v.tables);
  return Done(r, std::move(v));
}

OrderedJson DriverInstanceConfig::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, false);
  PutStr(o, "name", name, false);
  PutStr(o, "driverType", driverType, false);
  PutJson(o, "device", device, false);
  PutDocs(o, "tables", tables, false);
  return o;
}

errors::Result<DriverTableData> DriverTableData::FromJSON(const Json& j) {
  DriverTableData v;
  JsonReader r(j, "DriverTableData");
  r.Str("table", &v.table);
  r.Str("id", &v.id);
  r.Object("data", &v.data);
  return Done(r, std::move(v));
}

OrderedJson DriverTableData::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "table", table, false);
  PutStr(o, "id", id, false);
  PutJson(o, "data", data, false);
  return o;
}

errors::Result<Log> Log::FromJSON(const Json& j) {
  Log v;
  JsonReader r(j, "Log");
  r.Str("serialNo", &v.serialNo);
  r.Str("status", &v.status);
  int64_t t = 0;
  // Int fills a plain integer, whose 0 cannot tell a missing time from a real zero, so presence is
  // worked out from the JSON itself. The order of the tests matters: operator[] on a const value
  // may only be asked for a key that exists.
  bool has_time = j.is_object() && j.contains("time") && !j["time"].is_null();
  r.Int("time", &t);
  // {"time": 0} sets the time to 0, while {} and {"time": null} leave it unset.
  if (has_time) v.time = t;
  r.Str("desc", &v.desc);
  return Done(r, std::move(v));
}

OrderedJson Log::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "serialNo", serialNo, false);
  PutStr(o, "status", status, false);
  // An unset time is written as null, which FromJSON reads back as unset. Both branches name
  // OrderedJson because the conditional needs one common type.
  o["time"] = time ? OrderedJson(*time) : OrderedJson(nullptr);
  PutStr(o, "desc", desc, false);
  return o;
}

errors::Result<Driver> Driver::FromJSON(const Json& j) {
  Driver v;
  JsonReader r(j, "Driver");
  r.Str("id", &v.id);
  r.Str("name", &v.name);
  return Done(r, std::move(v));
}

// The JSON library reads a braced list of pairs that each start with a string as an object, so
// this gives {"id": "a", "name": "b"} and not an array of arrays.
OrderedJson Driver::ToJSON() const { return OrderedJson{{"id", id}, {"name", name}}; }

}  // namespace entity
