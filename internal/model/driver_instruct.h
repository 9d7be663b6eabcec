// DriverInstruct: the store of instructs (issued commands and tag writes, table
// "driver_instruct").
//
// Error codes: 130040008 "数据为空" (Create without a record), 130040009 (a time filter text that
// does not read as "YYYY-MM-DD hh:mm:ss"); the store's own codes (100030001, 100030002) otherwise.
//
// Thread-safe: no state besides the shared handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/store/db.h"
#include "service/store/query_option.h"

namespace apiclient {
class Client;
}
namespace redisdb {
class RedisDB;
}

namespace model {

class DriverInstruct {
 public:
  // db: the relational store; redis: the Redis client (held for the platform's caches, may be
  // null; no operation here calls it); client: the platform API client through which the
  // business layer enriches instructs with users, tables and records.
  DriverInstruct(std::shared_ptr<store::DB> db, std::shared_ptr<redisdb::RedisDB> redis,
                 std::shared_ptr<apiclient::Client> client);

  // Stores the instruct; one without id gets a new object id, left in record->id. One without
  // time gets the current time (the column is required).
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverInstruct* record);
  // The non-empty fields of `record` (Update) or all of them (Replace, which inserts a missing
  // row) written to the instruct `id`; the rows affected.
  errors::Result<int64_t> Update(const base::Context& ctx, const std::string& project,
                                 const std::string& id, entity::DriverInstruct record);
  errors::Result<int64_t> Replace(const base::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverInstruct record);
  // Deletes the instruct only: its relations and log lines stay.
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);
  // The instruct `id`; an unknown id yields an empty record (empty id), not an error.
  errors::Result<entity::DriverInstruct> Get(const base::Context& ctx, const std::string& project,
                                             const std::string& id);
  // Instructs of a query document: the time filter is read (130040009), and `id` is always
  // selected (so a document without projection selects only ids) unless the document groups.
  // Returns the document's count (0 unless it asks for one).
  errors::Result<int64_t> Query(const base::Context& ctx, const std::string& project,
                                store::QueryOption q, std::vector<entity::DriverInstruct>* out);

  const std::shared_ptr<apiclient::Client>& client() const { return client_; }

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace model
