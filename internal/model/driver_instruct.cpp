// DriverInstruct: instructs in the relational store.
#include "internal/model/driver_instruct.h"

#include <chrono>
#include <utility>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/model/driver_instruct_log.h"
#include "service/util/ids.h"

namespace model {

// Keeps instructs in one relational table by passing each operation to the shared store handle.
// Create fills in a missing id and time before saving, the two by-id writers force the id they
// were given onto the record, and Query reads the time filter and adds the id column before the
// search. The Redis and client handles are only kept, and no call here leaves state behind for the
// next.
DriverInstruct::DriverInstruct(std::shared_ptr<store::DB> db,
                               std::shared_ptr<redisdb::RedisDB> redis,
                               std::shared_ptr<apiclient::Client> client)
    : db_(std::move(db)), redis_(std::move(redis)), client_(std::move(client)) {}

errors::Status DriverInstruct::Create(const base::Context& ctx, const std::string& project,
                                      entity::DriverInstruct* record) {
  if (record == nullptr) {
    return errors::Fail(errors::New400Response(errors::kCodeInstructEmpty, errors::kMsgDataEmpty));
  }
  // Both defaults go into the caller's record before the save, so they stay there even when the
  // save fails.
  if (record->id.empty()) record->id = util::NewObjectID();
  if (!record->time) record->time = util::Now();
  auto n = db_->Save(ctx, project, entity::DriverInstruct::TableName(), *record);
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Result<int64_t> DriverInstruct::Update(const base::Context& ctx, const std::string& project,
                                               const std::string& id,
                                               entity::DriverInstruct record) {
  // The id argument wins over one inside the record: a record with id "b" updated under "a" is
  // still written with id "a".
  record.id = id;
  return db_->UpdateByID(ctx, project, entity::DriverInstruct::TableName(), id, record);
}

errors::Result<int64_t> DriverInstruct::Replace(const base::Context& ctx,
                                                const std::string& project, const std::string& id,
                                                entity::DriverInstruct record) {
  record.id = id;
  return db_->ReplaceByID(ctx, project, entity::DriverInstruct::TableName(), id, record);
}

errors::Status DriverInstruct::Delete(const base::Context& ctx, const std::string& project,
                                      const std::string& id) {
  return db_->DeleteByID(ctx, project, entity::DriverInstruct::TableName(), id);
}

errors::Result<entity::DriverInstruct> DriverInstruct::Get(const base::Context& ctx,
                                                           const std::string& project,
                                                           const std::string& id) {
  entity::DriverInstruct record;
  auto found = db_->FindByID(ctx, project, entity::DriverInstruct::TableName(), id, &record);
  if (!found) return errors::Fail(found.error());
  return record;
}

errors::Result<int64_t> DriverInstruct::Query(const base::Context& ctx, const std::string& project,
                                              store::QueryOption q,
                                              std::vector<entity::DriverInstruct>* out) {
  // This rewrites q.filter in place, so it has to run before the search; q is a copy and the
  // caller's document keeps its texts.
  if (auto parsed = ParseTimeFilter(q.filter); !parsed) {
    return errors::Fail(errors::WrapResponseWithField(
        parsed.error(), 400, "", errors::kCodeInstructTimeFilter, nlohmann::json::object(), ""));
  }
  // A grouped query returns one row per group, where a single row's id has no place. Otherwise
  // {"time": 1} becomes {"time": 1, "id": 1}, and an id entry already there is overwritten.
  if (q.groupBy.empty()) q.project["id"] = store::Value(int64_t{1});
  return db_->FindFilter(ctx, project, entity::DriverInstruct::TableName(), out, q);
}

}  // namespace model
