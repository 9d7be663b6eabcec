// DriverInstructLog: instruct-log lines and instruct relations in the relational store, and the
// shared time-filter rule.
#include "internal/model/driver_instruct_log.h"

#include <utility>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/util/ids.h"
#include "service/util/timex.h"

namespace model {

namespace {

// Stores instruct-log lines and instruct relations in two tables, and turns time texts in query
// filters into time values. A log query runs its filter through ParseTimeFilter first and reaches
// the store only if each text there was readable; relation queries go to the store as they are.
// The create methods refuse a null record, then give a record without id a new one before saving.
// The classes' methods share only the store handle.
constexpr std::string_view kTimeFilterLayout = "YYYY-MM-DD hh:mm:ss";

// Reads exactly "YYYY-MM-DD hh:mm:ss" (local time); no date alone, no "T", no fraction or zone.
errors::Result<util::SystemTime> ParseFilterTime(const std::string& text) {
  auto bad = [&] {
    return errors::Fail(errors::Error::Newf("parsing time \"{}\" as \"{}\": does not match", text,
                                            kTimeFilterLayout));
  };
  // The length is tested first, which keeps text[10] in range. "2024-01-02" fails with 10
  // characters instead of 19; "2024-01-02T03:04:05" has 19 but fails on the "T" at index 10. The
  // digits are left to ParseTimeText.
  if (text.size() != kTimeFilterLayout.size() || text[10] != ' ') return bad();
  auto t = util::ParseTimeText(text);
  if (!t) return bad();
  return *t;
}

}  // namespace

errors::Status ParseTimeFilter(store::Value::Object& filter) {
  auto it = filter.find("time");
  // A time given directly as a text, such as {"time": "2024-01-02 03:04:05"}, is no object and so
  // stays a text.
  if (it == filter.end() || !it->second.IsObject()) return {};
  // The operator keys are not looked at, only the values. The loop binds by reference, so
  // assigning to value changes the filter itself.
  for (auto& [op, value] : it->second.AsObject()) {
    // Numbers, nulls and lists pass unchanged, and texts inside a list are not converted either.
    if (!value.IsString()) continue;
    auto t = ParseFilterTime(value.AsString());
    // Stops at the first unreadable text. Values converted before it stay converted, so after a
    // failure the filter may be half changed and should not be used for a search.
    if (!t) return errors::Fail(t.error());
    value = store::Value(*t);
  }
  return {};
}

DriverInstructLog::DriverInstructLog(std::shared_ptr<store::DB> db,
                                     std::shared_ptr<redisdb::RedisDB> redis)
    : db_(std::move(db)), redis_(std::move(redis)) {}

errors::Status DriverInstructLog::Create(const base::Context& ctx, const std::string& project,
                                         entity::DriverInstructLog* record) {
  if (record == nullptr) {
    return errors::Fail(
        errors::New400Response(errors::kCodeInstructLogEmpty, errors::kMsgDataEmpty));
  }
  if (record->id.empty()) record->id = util::NewObjectID();
  auto n = db_->Save(ctx, project, entity::DriverInstructLog::TableName(), *record);
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Result<int64_t> DriverInstructLog::Update(const base::Context& ctx,
                                                  const std::string& project, const std::string& id,
                                                  entity::DriverInstructLog record) {
  // Keeps the id column in step with the row addressed, whatever id the record came with.
  record.id = id;
  return db_->UpdateByID(ctx, project, entity::DriverInstructLog::TableName(), id, record);
}

errors::Result<int64_t> DriverInstructLog::Replace(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id,
                                                   entity::DriverInstructLog record) {
  record.id = id;
  return db_->ReplaceByID(ctx, project, entity::DriverInstructLog::TableName(), id, record);
}

errors::Status DriverInstructLog::Delete(const base::Context& ctx, const std::string& project,
                                         const std::string& id) {
  return db_->DeleteByID(ctx, project, entity::DriverInstructLog::TableName(), id);
}

errors::Result<entity::DriverInstructLog> DriverInstructLog::Get(const base::Context& ctx,
                                                                 const std::string& project,
                                                                 const std::string& id) {
  entity::DriverInstructLog record;
  // Only a store failure ends the call here. A missing row falls through with the record as it was
  // constructed, so callers must test its id.
  auto found = db_->FindByID(ctx, project, entity::DriverInstructLog::TableName(), id, &record);
  if (!found) return errors::Fail(found.error());
  return record;
}

errors::Result<int64_t> DriverInstructLog::Query(const base::Context& ctx,
                                                 const std::string& project, store::QueryOption q,
                                                 std::vector<entity::DriverInstructLog>* out) {
  // Works on this method's own copy of q. The parse error becomes the cause of a status 400
  // response with the log's own code, which tells it apart from the same failure in an instruct
  // query.
  if (auto parsed = ParseTimeFilter(q.filter); !parsed) {
    return errors::Fail(errors::WrapResponseWithField(
        parsed.error(), 400, "", errors::kCodeInstructLogTimeFilter, nlohmann::json::object(), ""));
  }
  if (q.groupBy.empty()) q.project["id"] = store::Value(int64_t{1});
  return db_->FindFilter(ctx, project, entity::DriverInstructLog::TableName(), out, q);
}

errors::Result<int64_t> DriverInstructLog::QueryRelations(
    const base::Context& ctx, const std::string& project, const store::QueryOption& q,
    std::vector<entity::DriverInstructRelation>* out) {
  // Unlike Query, this reads no time texts and adds no id to the projection, so q can be taken by
  // const reference.
  return db_->FindFilter(ctx, project, entity::DriverInstructRelation::TableName(), out, q);
}

errors::Status DriverInstructLog::CreateInstructLogRelation(
    const base::Context& ctx, const std::string& project, entity::DriverInstructRelation* record) {
  if (record == nullptr) {
    return errors::Fail(errors::New400Response(errors::kCodeInstructRelationEmpty,
                                               errors::kMsgInstructRelationEmpty));
  }
  // The new id is written through the pointer before the save, so the caller sees it even if the
  // save fails.
  if (record->id.empty()) record->id = util::NewObjectID();
  auto n = db_->Save(ctx, project, entity::DriverInstructRelation::TableName(), *record);
  if (!n) return errors::Fail(n.error());
  return {};
}

}  // namespace model
