// DriverEvent: columns, JSON forms, conversions and the typed rendering of event data.
#include "internal/model/entity/driver_event.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "errors/codes.h"
#include "internal/model/entity/convert.h"

namespace entity {

using store::Column;
using store::ColumnType;

const store::Fields<DriverEvent>& DriverEvent::StoreFields() {
  using R = DriverEvent;
  // Built once on the first call, under the thread-safe initialisation of local statics, and never
  // deleted, so the returned reference stays valid until the process ends, even while other
  // statics are being destroyed.
  static const auto* fields =
      &(*new store::Fields<R>())
           .Add(Column{.name = "id",
                       .size = 30,
                       .primary_key = true,
                       .unique = true,
                       .comment = "唯一标识"},
                &R::id)
           .Add(Column{.name = "event", .comment = "事件ID"}, &R::event)
           .Add(Column{.name = "table", .comment = "表id"}, &R::table)
           .Add(Column{.name = "tableData", .comment = "记录ID"}, &R::tableData)
           .Add(Column{.name = "data", .nullable = true, .comment = "事件数据"}, &R::data)
           .Add(Column{.name = "dataType", .nullable = true, .comment = "事件数据类型"},
                &R::dataType)
           .Add(Column{.name = "time", .type = ColumnType::kTime, .comment = "创建时间"}, &R::time)
           // The lists users run most: one event kind or one record, newest first, and all
           // events newest first. The prefix keeps the names apart from any index of others.
           .AddIndex(store::Index{.name = "drvx_event_time", .columns = {"event", "time"}})
           .AddIndex(store::Index{.name = "drvx_tabledata_time", .columns = {"tableData", "time"}})
           .AddIndex(store::Index{.name = "drvx_time", .columns = {"time"}});
  return *fields;
}

// data goes out as its stored text, not as the typed value: a reported 5 shows as "5.000000" with
// dataType float64. DriverEventSchema gives the restored form. The optionals are tested for
// presence only, so text that is set but empty is still written, while empty ids are left out.
OrderedJson DriverEvent::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "event", event, true);
  PutStr(o, "table", table, true);
  PutStr(o, "tableData", tableData, true);
  if (data) o["data"] = *data;
  if (dataType) o["dataType"] = *dataType;
  if (time) o["time"] = FormatTime(*time);
  return o;
}

errors::Result<DriverEventSchema> DriverEventSchema::FromJSON(const Json& j) {
  DriverEventSchema v;
  JsonReader r(j, "DriverEventSchema");
  r.Str("id", &v.id);
  r.Str("event", &v.event);
  r.Object("table", &v.table);
  r.Object("tableData", &v.tableData);
  r.Any("data", &v.data);
  r.Str("time", &v.time);
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

OrderedJson DriverEventSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "event", event, true);
  PutJson(o, "table", table, true);
  PutJson(o, "tableData", tableData, true);
  // The data is the reported value itself: false, 0 and empty lists or objects are answered;
  // only data that was not stored (null) is left out.
  if (!data.is_null()) PutJson(o, "data", data, false);
  PutStr(o, "time", time, true);
  return o;
}

// Text and type word are produced together or not at all. Null and an empty string give nullopt,
// whereas [], {}, 0 and false are stored because their text is not empty. A value that cannot be
// encoded also yields nullopt, not an error.
std::optional<std::pair<std::string, std::string>> RenderEventData(const Json& data) {
  std::pair<std::string, std::string> out;
  switch (data.type()) {
    case Json::value_t::string:
      out = {data.get<std::string>(), "string"};
      break;
    case Json::value_t::array:
    case Json::value_t::object: {
      auto text = EncodeJSON(data);
      if (!text) return std::nullopt;
      out = {*text, data.is_array() ? "array" : "object"};
      break;
    }
    // Integers and floats share one path: 5 becomes "5.000000" and 0.1234567 becomes "0.123457",
    // so six decimals are kept. The words int and float32, which RestoreEventData accepts, are not
    // produced here.
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Numbers decoded from JSON are 64-bit floating point.
      out = {fmt::format("{:.6f}", data.get<double>()), "float64"};
      break;
    case Json::value_t::boolean:
      out = {data.get<bool>() ? "true" : "false", "bool"};
      break;
    default:
      return std::nullopt;
  }
  if (out.first.empty() || out.second.empty()) return std::nullopt;
  return out;
}

namespace {

errors::Error ParseFailure(const std::string& what, const std::string& text) {
  return errors::Error::Newf("strconv.{}: parsing \"{}\": invalid syntax", what, text);
}

// A floating-point number as JSON; whole numbers are written without a fraction.
Json FloatJson(double d) {
  // The bound lies below 2^53, about 9.007e15, up to which a double holds every whole number
  // exactly, so the cast loses nothing. Infinity and NaN are ruled out first because casting them
  // is undefined. 5.0 becomes 5; 2.5 stays a double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) {
    return Json(static_cast<int64_t>(d));
  }
  return Json(d);
}

}  // namespace

errors::Result<Json> RestoreEventData(const std::string& data, const std::string& data_type) {
  if (data_type == "string") return Json(data);
  if (data_type == "int") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + data.size(), n);
    // from_chars stops at the first character it cannot use, so comparing p with the end rejects
    // trailing text: 12x parses as 12 and leaves p at the x. A value outside int64_t is reported
    // through ec.
    if (ec != std::errc() || p != data.data() + data.size() || data.empty()) {
      return errors::Fail(ParseFailure("ParseInt", data));
    }
    return Json(n);
  }
  if (data_type == "bool") {
    // RenderEventData writes just true and false; the other spellings are accepted in stored text.
    // Matching is exact, so tRUE or yes fails.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (data == t) return Json(true);
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (data == f) return Json(false);
    }
    return errors::Fail(ParseFailure("ParseBool", data));
  }
  if (data_type == "array" || data_type == "object") return DecodeJSON(data);
  if (data_type == "float32" || data_type == "float64") {
    double d = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + data.size(), d);
    if (ec != std::errc() || p != data.data() + data.size() || data.empty()) {
      return errors::Fail(ParseFailure("ParseFloat", data));
    }
    return FloatJson(d);
  }
  return errors::Fail(errors::Error::New(""));
}

errors::Result<DriverEvent> DriverEventSchema::ToEntity() const {
  DriverEvent e;
  e.id = id;
  e.event = event;
  if (!time.empty()) {
    auto t = ParseInputTime(time);
    if (!t) return errors::Fail(FieldError(t.error(), errors::kCodeEventFieldConvert, "time"));
    e.time = *t;
  }
  // A record object must carry a string id, so {"id":7} fails here. A null record is accepted and
  // leaves e.tableData empty.
  if (!tableData.is_null()) {
    auto it = tableData.find("id");
    if (it == tableData.end() || !it->is_string()) {
      return errors::Fail(
          NewFieldError(errors::kCodeEventRecordNoId, "tableData", "参数中id不存在或非字符串格式"));
    }
    e.tableData = it->get<std::string>();
  }
  // The table is treated more leniently than the record: a missing, non-string or empty id is
  // passed over and e.table stays empty.
  if (!table.is_null()) {
    auto it = table.find("id");
    if (it != table.end() && it->is_string() && !it->get<std::string>().empty()) {
      e.table = it->get<std::string>();
    }
  }
  // Both columns are set or neither is; FromEntity restores data only when it finds both.
  if (auto rendered = RenderEventData(data)) {
    e.data = rendered->first;
    e.dataType = rendered->second;
  }
  return e;
}

// Fills the schema in place. Members for which the record has no value can keep what they held, so
// start from a fresh schema. The data is restored last, so a failure there leaves the other
// members already assigned.
errors::Status DriverEventSchema::FromEntity(const DriverEvent* e) {
  if (e == nullptr) return errors::Fail(NewFieldError(errors::kCodeEventEmpty, "", "数据为空"));
  id = e->id;
  event = e->event;
  if (e->time) time = FormatTime(*e->time);
  if (!e->table.empty()) table = Json{{"id", e->table}};
  if (!e->tableData.empty()) tableData = Json{{"id", e->tableData}};
  if (e->dataType && e->data) {
    const std::string& type = *e->dataType;
    static const char* kKnown[] = {"int",    "bool",    "array",  "object",
                                   "string", "float32", "float64"};
    // The words must stay in step with the branches of RestoreEventData: one added only there is
    // still refused here, under a code separate from that of text that fails to parse.
    bool known = false;
    for (const char* k : kKnown) known = known || type == k;
    if (!known) return errors::Fail(NewFieldError(errors::kCodeEventValueForm, "tableData", ""));
    auto restored = RestoreEventData(*e->data, type);
    if (!restored) {
      return errors::Fail(
          FieldError(restored.error(), errors::kCodeEventFieldConvert, "tableData"));
    }
    data = std::move(*restored);
  }
  return {};
}

}  // namespace entity
