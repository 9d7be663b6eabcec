// What the triggers read from the platform, through the shared in-process caches (60 seconds):
// a project's flows of one type; and, through the platform's Redis hashes as a second level,
// table records and table schemas. A value the platform returns is written back to its hash.
//
// Redis hashes: "<project>:<table id>" holds records by record id, "<project>:table" holds
// table schemas by table id; a schema field holding "null" counts as missing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/data_aquisition.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/redisdb/redis.h"

namespace flow {

// Lifetime of an in-process cache entry.
inline constexpr auto kCacheLifetime = std::chrono::seconds(60);

// The flows of `type` in `project` (a JSON list), read through table "flow" with the filter
// {"type": type}. Failure: "查询接口错误,%s".
errors::Result<nlohmann::json> FlowsByType(const base::Context& ctx,
                                           apiclient::DataAquisitionClient& cache_cli,
                                           const std::string& project, const std::string& type);

// Record `id` of table `table_id`. Failures: "查询内存数据库错误,%s" (Redis), "查询接口错误,%s"
// (platform), "更新内存数据库错误,%s" (write-back), "解序列化工作表记录错误,%s" (not JSON).
errors::Result<nlohmann::json> ReadRecord(const base::Context& ctx, redisdb::RedisDB& redis,
                                          apiclient::Client& client, const std::string& project,
                                          const std::string& table_id, const std::string& id);

// Schema of table `id`. Failures as ReadRecord, with "解序列化工作表详情错误,%s".
errors::Result<nlohmann::json> ReadSchema(const base::Context& ctx, redisdb::RedisDB& redis,
                                          apiclient::Client& client, const std::string& project,
                                          const std::string& id);

// Empties the in-process caches (tests and tools).
void FlushCaches();

}  // namespace flow
