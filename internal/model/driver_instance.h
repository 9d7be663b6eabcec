// DriverInstance: the store of driver instances in the project's table "driver_instance": the id
// and name checks, the record operations over the relational store, and the list query that joins
// each instance's creating user from the platform.
//
// Error codes: 130030011/130030012/130030014 (field `id`: empty, taken, check failed),
// 130030013/130030015/130030016 (field `name`: empty, check failed, taken), 130030017 (no record
// to store), 130030019 (list query failed), 130030020 (users not fetched); database failures
// keep the store's own codes (100030001, 100030002).
//
// No state of its own besides the shared handles; safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instance.h"
#include "service/store/db.h"
#include "service/store/query_option.h"

namespace apiclient {
class Client;
}
namespace redisdb {
class RedisDB;
}

namespace model {

// A list answer: the query's count (0 unless the document asks for counting) and the instances.
struct DriverInstanceList {
  int64_t count = 0;
  std::vector<entity::DriverInstanceSchema> items;
};

class DriverInstance {
 public:
  // db: the relational store; redis: the shared Redis client (held for the store's family, not
  // called here); client: the platform API client, asked for the users of a list query.
  DriverInstance(std::shared_ptr<store::DB> db, std::shared_ptr<redisdb::RedisDB> redis,
                 std::shared_ptr<apiclient::Client> client);

  // Fails when `id` is blank or an instance already has it.
  errors::Status CheckID(const base::Context& ctx, const std::string& project,
                         const std::string& id);
  // Fails when `name` is blank or an instance other than `id` has it.
  errors::Status CheckName(const base::Context& ctx, const std::string& project,
                           const std::string& id, const std::string& name);

  // Stores a new instance; a record without id gets a new object id (left in `record`).
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverInstance* record);
  // Writes the record's non-empty columns to the instance `id`; returns rows affected.
  errors::Result<int64_t> Update(const base::Context& ctx, const std::string& project,
                                 const std::string& id, entity::DriverInstance record);
  // Writes every column to the instance `id`, inserting it when missing; returns rows affected.
  errors::Result<int64_t> Replace(const base::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverInstance record);
  // Deleting a missing instance is no error.
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);
  // A missing instance yields an empty record (empty id), not an error.
  errors::Result<entity::DriverInstance> Get(const base::Context& ctx, const std::string& project,
                                             const std::string& id);

  // The query document over the table. The projection always has `id` and `name`; its keys
  // "user" and "user.<field>" select `userId` and fill each instance's `user` with the platform's
  // user (`id`, `name` and the named fields).
  errors::Result<DriverInstanceList> Query(const base::Context& ctx, const std::string& project,
                                           store::QueryOption q);

 private:
  errors::Status JoinUsers(const base::Context& ctx, const std::string& project,
                           const store::Value::Object& user_project,
                           std::vector<entity::DriverInstanceSchema>* items);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace model
