// DriverInstruct: columns, JSON forms and conversions.
#include "internal/model/entity/driver_instruct.h"

#include "errors/codes.h"
#include "internal/model/entity/convert.h"

namespace entity {

using store::Column;
using store::ColumnType;

// Moves instruct records between the stored row, the row's own JSON and the API form. FromJSON
// reads the API form and ToEntity flattens it for storage: the user and table objects shrink to
// their ids, command and tag become JSON text, and tableData becomes a JSON list of ids.
// FromEntity goes the other way and rebuilds those objects with nothing but an id in them. Logs
// take no part in either conversion, since the row has no column for them.
const store::Fields<DriverInstruct>& DriverInstruct::StoreFields() {
  using R = DriverInstruct;
  // Built on the first call and deliberately never freed, so the returned reference stays usable
  // even while other statics are being destroyed at exit.
  static const auto* fields =
      &(*new store::Fields<R>())
           .Add(Column{.name = "id",
                       .size = 30,
                       .primary_key = true,
                       .unique = true,
                       .comment = "唯一标识"},
                &R::id)
           .Add(Column{.name = "user", .comment = "用户ID"}, &R::user)
           .Add(Column{.name = "table", .nullable = true, .comment = "表名"}, &R::table)
           .Add(Column{.name = "tableData", .nullable = true, .comment = "工作表数据ID数组"},
                &R::tableData)
           .Add(Column{.name = "command", .nullable = true, .comment = "指令数据"}, &R::command)
           .Add(Column{.name = "tag", .nullable = true, .comment = "数据点"}, &R::tag)
           .Add(Column{.name = "time",
                       .type = ColumnType::kTime,
                       .index = "idx_time",
                       .comment = "创建时间"},
                &R::time);
  return *fields;
}

OrderedJson DriverInstruct::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "user", user, true);
  PutStr(o, "table", table, true);
  // These three go out as strings that themselves hold JSON text, not as nested values. They are
  // tested for presence only, so a present but empty text is still written, unlike the fields
  // above.
  if (tableData) o["tableData"] = *tableData;
  if (command) o["command"] = *command;
  if (tag) o["tag"] = *tag;
  if (time) o["time"] = FormatTime(*time);
  return o;
}

errors::Result<DriverInstructSchema> DriverInstructSchema::FromJSON(const Json& j) {
  DriverInstructSchema v;
  JsonReader r(j, "DriverInstructSchema");
  r.Str("id", &v.id);
  r.Object("user", &v.user);
  r.Object("table", &v.table);
  r.Objects("tableData", &v.tableData);
  r.Doc("command", &v.command);
  r.Doc("tag", &v.tag);
  // The reader fills an optional, while the form holds a plain vector; a missing or null key
  // therefore leaves logs empty.
  std::optional<std::vector<DriverInstructLogSchema>> logs;
  r.Docs("logs", &logs);
  if (logs) v.logs = std::move(*logs);
  r.Str("time", &v.time);
  // The reader keeps its first failure and ignores later reads, so one check after the last field
  // covers them all.
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

OrderedJson DriverInstructSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutJson(o, "user", user, true);
  // Null and {} both come out as null here, so the key is present in every output.
  o["table"] = EmptyJson(table) ? OrderedJson(nullptr) : OrderedJson(table);
  if (tableData && !tableData->empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : *tableData) list.push_back(OrderedJson(e));
    o["tableData"] = std::move(list);
  }
  if (command) o["command"] = command->ToJSON();
  if (tag) o["tag"] = tag->ToJSON();
  if (!logs.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& l : logs) list.push_back(l.ToJSON());
    o["logs"] = std::move(list);
  }
  PutStr(o, "time", time, true);
  return o;
}

namespace {

// find on a value that is not an object returns end(), so such a value, a missing id and an id of
// another kind, as in {"id": 7}, all give an empty string.
std::string IdOf(const Json& obj) {
  auto it = obj.find("id");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Stops at the first field that fails, in the order time, command, tag, tableData. An empty time
// text is no error and leaves the time unset.
errors::Result<DriverInstruct> DriverInstructSchema::ToEntity() const {
  DriverInstruct e;
  e.id = id;
  if (!time.empty()) {
    auto t = ParseInputTime(time);
    if (!t) return errors::Fail(FieldError(t.error(), errors::kCodeInstructFieldConvert, "time"));
    e.time = *t;
  }
  if (!user.is_null()) e.user = IdOf(user);
  if (!table.is_null()) e.table = IdOf(table);
  if (command) {
    auto text = EncodeJSON(command->ToJSON());
    if (!text) {
      return errors::Fail(FieldError(text.error(), errors::kCodeInstructFieldConvert, "command"));
    }
    e.command = *text;
  }
  if (tag) {
    auto text = EncodeJSON(tag->ToJSON());
    if (!text)
      return errors::Fail(FieldError(text.error(), errors::kCodeInstructFieldConvert, "tag"));
    e.tag = *text;
  }
  // [{"id":"a"},{"id":"b"}] is stored as the list ["a","b"]; other keys of the records are
  // dropped. An empty list is still encoded, while an absent one leaves the column unset.
  if (tableData) {
    Json ids = Json::array();
    for (const auto& element : *tableData) {
      auto it = element.is_object() ? element.find("id") : element.end();
      // The tests short-circuit, so `it` is read only once it is known to point at a found key.
      // One element without a string id fails the whole conversion.
      if (!element.is_object() || it == element.end() || !it->is_string()) {
        return errors::Fail(NewFieldError(errors::kCodeInstructRecordNoId, "tableData",
                                          "字段不存在或非字符串格式"));
      }
      ids.push_back(*it);
    }
    auto text = EncodeJSON(ids);
    if (!text) {
      return errors::Fail(FieldError(text.error(), errors::kCodeInstructFieldConvert, "tableData"));
    }
    e.tableData = *text;
  }
  return e;
}

// Fills the form in place: an unset column leaves its field as it was, and a failure leaves the
// fields set before it changed. Start from a fresh form to avoid values left over from an earlier
// record.
errors::Status DriverInstructSchema::FromEntity(const DriverInstruct* e) {
  if (e == nullptr) {
    return errors::Fail(NewFieldError(errors::kCodeInstructConvertEmpty, "", "数据为空"));
  }
  id = e->id;
  if (e->time) time = FormatTime(*e->time);
  if (!e->user.empty()) user = Json{{"id", e->user}};
  if (!e->table.empty()) table = Json{{"id", e->table}};
  // The document type is taken from the optional that `out` points to, so one lambda serves both
  // command and tag. Every return is spelled as errors::Status because the deduced return type
  // must agree.
  auto decode = [](const std::optional<std::string>& text, const char* field, auto* out) {
    using Doc = typename std::remove_reference_t<decltype(*out)>::value_type;
    if (!text) return errors::Status{};
    auto j = DecodeJSON(*text);
    if (!j)
      return errors::Status(
          errors::Fail(FieldError(j.error(), errors::kCodeInstructFieldConvert, field)));
    auto doc = Doc::FromJSON(*j);
    if (!doc)
      return errors::Status(
          errors::Fail(FieldError(doc.error(), errors::kCodeInstructFieldConvert, field)));
    *out = std::move(*doc);
    return errors::Status{};
  };
  if (auto s = decode(e->command, "command", &command); !s) return s;
  if (auto s = decode(e->tag, "tag", &tag); !s) return s;
  if (e->tableData) {
    auto j = DecodeJSON(*e->tableData);
    bool ok = j && (j->is_array() || j->is_null());  // JSON null reads as no list
    if (ok && j->is_array()) {
      // Collected aside and moved into tableData only if every element is a string, so a bad list
      // never leaves a partial result.
      std::vector<Json> records;
      for (const auto& element : *j) {
        if (!element.is_string()) {
          ok = false;
          break;
        }
        records.push_back(Json{{"id", element}});
      }
      if (ok) tableData = std::move(records);
    }
    if (!ok) {
      // Either the text did not parse, and the decoder's error is passed on, or it parsed into
      // something other than a list of strings, which needs an error of its own.
      errors::Error cause =
          j ? errors::Error::New("json: cannot unmarshal into []string") : j.error();
      return errors::Fail(FieldError(cause, errors::kCodeInstructFieldConvert, "tableData"));
    }
  }
  logs.clear();
  return {};
}

}  // namespace entity
