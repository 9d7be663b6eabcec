// Two-level reads of flows, records and schemas.
#include "internal/flow/reads.h"

#include <functional>

#include "service/cache/cache.h"

namespace flow {
namespace {

using Json = nlohmann::json;

// Serves flows, records and schemas from one process-wide memory cache, whose keys open with a
// different prefix for each kind so that they can't collide. Records and schemas go through
// ReadLayered, which asks the slower levels only when the faster ones have no value and fills
// those on the way back; flow lists skip Redis. Failures are returned but not kept in memory, so
// the next call tries again.
cache::Cache<Json>& Memory() {
  static cache::Cache<Json> memory(kCacheLifetime);
  return memory;
}

struct Layered {
  std::string memory_key;
  std::string hash;
  std::string field;
  // When set, the hash text "null" leads on to the platform; when not, it is decoded and returned
  // as a JSON null.
  bool null_is_missing = false;
  const char* decode_text;  // "解序列化...,"
};

// Memory, then the Redis hash, then `fetch` (whose raw answer is written back to the hash).
errors::Result<Json> ReadLayered(const base::Context& ctx, redisdb::RedisDB& redis,
                                 const Layered& l,
                                 const std::function<errors::Result<std::string>()>& fetch) {
  if (auto hit = Memory().Get(l.memory_key)) return *hit;
  auto decode = [&](const std::string& raw) -> errors::Result<Json> {
    try {
      return Json::parse(raw);
    } catch (const std::exception& e) {
      return errors::Fail(errors::Error::New(l.decode_text + std::string(e.what())));
    }
  };
  auto cached = redis.HGet(ctx, l.hash, l.field).Text();
  if (cached && !(l.null_is_missing && *cached == "null")) {
    auto value = decode(*cached);
    if (!value) return value;
    Memory().Set(l.memory_key, *value);
    return value;
  }
  // Only a nil reply, meaning that the field doesn't exist, may go on to the platform; another
  // Redis error ends the read. A "null" that counts as missing passes too, because `cached` then
  // holds a value.
  if (!cached && !redisdb::IsNil(cached.error())) {
    return errors::Fail(errors::Error::New("查询内存数据库错误," + cached.error().Text()));
  }
  auto raw = fetch();
  if (!raw) return errors::Fail(errors::Error::New("查询接口错误," + raw.error().Text()));
  // Decoding comes before the write-back, so a platform answer that isn't JSON never reaches the
  // hash or memory.
  auto value = decode(*raw);
  if (!value) return value;
  // HSET, not HSETNX: a schema field holding "null" counts as missing and must be replaced.
  auto stored = redis.HSet(ctx, l.hash, {{l.field, *raw}});
  // A failed write-back ends the read before memory is filled, so the next call starts over.
  if (!stored.Ok()) {
    return errors::Fail(errors::Error::New("更新内存数据库错误," + stored.Err().Text()));
  }
  Memory().Set(l.memory_key, *value);
  return value;
}

}  // namespace

errors::Result<Json> FlowsByType(const base::Context& ctx,
                                 apiclient::DataAquisitionClient& cache_cli,
                                 const std::string& project, const std::string& type) {
  std::string key = "flows:" + project + ":" + type;
  if (auto hit = Memory().Get(key)) return *hit;
  Json query = {{"filter", {{"type", type}}}};
  Json flows = Json::array();
  auto r = cache_cli.Query(ctx, "flow", project, query, &flows);
  if (!r) return errors::Fail(errors::Error::New("查询接口错误," + r.error().Text()));
  // Callers get a list whatever the answer was. An empty list is cached too, so a flow added
  // afterwards stays unseen until the entry expires or is flushed.
  if (!flows.is_array()) flows = Json::array();
  Memory().Set(key, flows);
  return flows;
}

errors::Result<Json> ReadRecord(const base::Context& ctx, redisdb::RedisDB& redis,
                                apiclient::Client& client, const std::string& project,
                                const std::string& table_id, const std::string& id) {
  // Record r of table t in project p has the memory key "record:p:t:r" and lies in hash "p:t"
  // under field "r".
  Layered l{"record:" + project + ":" + table_id + ":" + id, project + ":" + table_id, id, false,
            "解序列化工作表记录错误,"};
  // Capturing by reference works because ReadLayered calls the function before it returns and
  // doesn't keep it.
  return ReadLayered(ctx, redis, l, [&] { return client.GetTableData(ctx, project, table_id, id); });
}

errors::Result<Json> ReadSchema(const base::Context& ctx, redisdb::RedisDB& redis,
                                apiclient::Client& client, const std::string& project,
                                const std::string& id) {
  Layered l{"schema:" + project + ":" + id, project + ":table", id, true,
            "解序列化工作表详情错误,"};
  return ReadLayered(ctx, redis, l, [&] { return client.GetTableSchema(ctx, project, id); });
}

void FlushCaches() { Memory().Flush(); }

}  // namespace flow
