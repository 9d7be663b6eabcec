// DriverInstructLog: the store of instruct-log lines (table "driver_instruct_log") and of the
// relations that tie an instruct to the serial numbers of its attempts (table
// "driver_instruct_relations"), and ParseTimeFilter, the time-filter rule that the instruct and
// instruct-log queries share.
//
// Error codes: 130050008 "数据为空" (Create without a record), 130050009 (a time filter text that
// does not read as "YYYY-MM-DD hh:mm:ss"), 130050010 "关系数据为空" (CreateInstructLogRelation
// without a record); the store's own codes (100030001, 100030002) otherwise.
//
// Thread-safe: no state besides the shared handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instruct_log.h"
#include "service/store/db.h"
#include "service/store/query_option.h"

namespace redisdb {
class RedisDB;
}

namespace model {

// Replaces, in place, each text value of the filter's top-level `time` object by the local time
// it names in the form "YYYY-MM-DD hh:mm:ss". Other filter entries, and a `time` entry that is no
// object, are left alone. Fails with a plain error naming the text that does not read.
errors::Status ParseTimeFilter(store::Value::Object& filter);

class DriverInstructLog {
 public:
  // db: the relational store; redis: the Redis client (held for the platform's caches, may be
  // null; no operation here calls it).
  DriverInstructLog(std::shared_ptr<store::DB> db, std::shared_ptr<redisdb::RedisDB> redis);

  // Stores the line; a line without id gets a new object id, left in record->id.
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverInstructLog* record);
  // The non-empty fields of `record` (Update) or all of them (Replace, which inserts a missing
  // row) written to the line `id`; the rows affected.
  errors::Result<int64_t> Update(const base::Context& ctx, const std::string& project,
                                 const std::string& id, entity::DriverInstructLog record);
  errors::Result<int64_t> Replace(const base::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverInstructLog record);
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);
  // The line `id`; an unknown id yields an empty record (empty id), not an error.
  errors::Result<entity::DriverInstructLog> Get(const base::Context& ctx,
                                                const std::string& project, const std::string& id);
  // Lines of a query document: the time filter is read (130050009), and `id` is always selected
  // (so a document without projection selects only ids) unless the document groups. Returns the
  // document's count (0 unless it asks for one).
  errors::Result<int64_t> Query(const base::Context& ctx, const std::string& project,
                                store::QueryOption q, std::vector<entity::DriverInstructLog>* out);

  // Relations of a query document as it stands (no projection selects every column).
  errors::Result<int64_t> QueryRelations(const base::Context& ctx, const std::string& project,
                                         const store::QueryOption& q,
                                         std::vector<entity::DriverInstructRelation>* out);
  // Stores the relation; one without id gets a new object id, left in record->id.
  errors::Status CreateInstructLogRelation(const base::Context& ctx, const std::string& project,
                                           entity::DriverInstructRelation* record);

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<redisdb::RedisDB> redis_;
};

}  // namespace model
