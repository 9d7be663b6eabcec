// DriverInstructLog and DriverInstructRelation: columns, JSON forms and conversions.
#include "internal/model/entity/driver_instruct_log.h"

#include "internal/model/entity/convert.h"

namespace entity {

using store::Column;
using store::ColumnType;

// Describes the tables for log lines and for the links between instructs and serial numbers, and
// converts both to and from JSON. The stored and API forms of a log line have the same fields and
// differ only in the time, a time point in one and text in the other, so ToEntity and FromEntity
// copy the rest as is. The relation has no separate API form and reads its JSON directly.
const store::Fields<DriverInstructLog>& DriverInstructLog::StoreFields() {
  using R = DriverInstructLog;
  // Kept for the life of the process and never destroyed, so references handed out earlier cannot
  // dangle during shutdown.
  static const auto* fields =
      &(*new store::Fields<R>())
           .Add(Column{.name = "id",
                       .size = 30,
                       .primary_key = true,
                       .unique = true,
                       .comment = "唯一标识"},
                &R::id)
           .Add(Column{.name = "type", .comment = "类型"}, &R::type)
           .Add(Column{.name = "serialNo", .index = "idx_serialno", .comment = "流水号"},
                &R::serialNo)
           .Add(Column{.name = "status", .comment = "状态"}, &R::status)
           .Add(Column{.name = "desc", .nullable = true, .comment = "描述"}, &R::desc)
           .Add(Column{.name = "time",
                       .type = ColumnType::kTime,
                       .index = "idx_time",
                       .comment = "创建时间",
                       .insert_time = true},
                &R::time);
  return *fields;
}

OrderedJson DriverInstructLog::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "type", type, true);
  PutStr(o, "serialNo", serialNo, true);
  PutStr(o, "status", status, true);
  PutStr(o, "desc", desc, true);
  if (time) o["time"] = FormatTime(*time);
  return o;
}

// The serial number is the field this record shares with the log lines, and it is indexed in both
// tables; instructid has no index.
const store::Fields<DriverInstructRelation>& DriverInstructRelation::StoreFields() {
  using R = DriverInstructRelation;
  static const auto* fields =
      &(*new store::Fields<R>())
           .Add(Column{.name = "id",
                       .size = 30,
                       .primary_key = true,
                       .unique = true,
                       .comment = "唯一标识"},
                &R::id)
           .Add(Column{.name = "instructid", .comment = "驱动指令id"}, &R::instructid)
           .Add(Column{.name = "serialNo", .index = "idx_serialno", .comment = "流水号"},
                &R::serialNo);
  return *fields;
}

OrderedJson DriverInstructRelation::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "instructid", instructid, true);
  PutStr(o, "serialNo", serialNo, true);
  return o;
}

// Missing or null keys leave their fields empty and are no error, so a caller that needs an id or
// serial number must check for it. A value of the wrong kind fails the whole record.
errors::Result<DriverInstructRelation> DriverInstructRelation::FromJSON(const Json& j) {
  DriverInstructRelation v;
  JsonReader r(j, "DriverInstructRelation");
  r.Str("id", &v.id);
  r.Str("instructid", &v.instructid);
  r.Str("serialNo", &v.serialNo);
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

// The time is taken as plain text and not parsed, so a malformed one passes here and is only dealt
// with in ToEntity.
errors::Result<DriverInstructLogSchema> DriverInstructLogSchema::FromJSON(const Json& j) {
  DriverInstructLogSchema v;
  JsonReader r(j, "DriverInstructLogSchema");
  r.Str("id", &v.id);
  r.Str("type", &v.type);
  r.Str("serialNo", &v.serialNo);
  r.Str("status", &v.status);
  r.Str("desc", &v.desc);
  r.Str("time", &v.time);
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

OrderedJson DriverInstructLogSchema::ToJSON() const {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "id", id, true);
  PutStr(o, "type", type, true);
  PutStr(o, "serialNo", serialNo, true);
  PutStr(o, "status", status, true);
  PutStr(o, "desc", desc, true);
  PutStr(o, "time", time, true);
  return o;
}

DriverInstructLog DriverInstructLogSchema::ToEntity() const {
  DriverInstructLog e;
  e.id = id;
  e.type = type;
  e.serialNo = serialNo;
  e.status = status;
  e.desc = desc;
  if (!time.empty()) {
    // Empty text and text that fails to parse both end as an unset time; the parse error is
    // discarded, so the caller cannot tell the two apart.
    if (auto t = ParseInputTime(time)) e.time = *t;
  }
  return e;
}

void DriverInstructLogSchema::FromEntity(const DriverInstructLog* e) {
  if (e == nullptr) return;
  id = e->id;
  type = e->type;
  serialNo = e->serialNo;
  status = e->status;
  desc = e->desc;
  // Assigned even when the record has no time, so a form that is filled again does not keep the
  // time of the previous record.
  time = e->time ? FormatTime(*e->time) : std::string();
}

}  // namespace entity
