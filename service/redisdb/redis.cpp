// NewRedisDB (mode selection and the start-up ping) and the pipeline front end.
#include "service/redisdb/redis.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "logger/logger.h"
#include "service/redisdb/cluster.h"
#include "service/redisdb/single.h"

namespace redisdb {

// hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1: 8
// processors give 80, an unknown count gives 10.
size_t DefaultPoolSize() { return 10 * std::max(1u, std::thread::hardware_concurrency()); }

// shared_from_this() needs a client already owned by a shared_ptr, as NewRedisDB creates it; the
// pipeline then keeps that client alive.
RedisPipeline RedisDB::Pipeline() { return RedisPipeline(shared_from_this(), false); }
RedisPipeline RedisDB::TxPipeline() { return RedisPipeline(shared_from_this(), true); }

std::vector<RedisResult> RedisPipeline::Exec(const base::Context& ctx) {
  std::vector<Command> cmds;
  // The queue is emptied before sending, so commands are not kept for a retry when the call fails,
  // and the next batch starts again at index 0.
  cmds.swap(cmds_);
  return db_->ExecPipeline(ctx, cmds, tx_);
}

errors::Error FirstError(const std::vector<RedisResult>& results) {
  for (const auto& r : results) {
    if (!r.Ok()) return r.Err();
  }
  return {};
}

errors::Result<std::pair<std::shared_ptr<RedisDB>, util::Cleanup>> NewRedisDB(
    const Settings& settings) {
  auto ping_error = [](const errors::Error& err) {
    return errors::Fail(errors::Error::Newf("Redis客户端Ping错误: {}", err.Detailed()));
  };
  if (settings.Addrs.empty()) {
    return ping_error(errors::Error::New("redis: no address configured"));
  }
  std::string type = settings.Type;
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  size_t pool_size = settings.PoolSize > 0 ? settings.PoolSize : DefaultPoolSize();

  std::shared_ptr<RedisDB> db;
  if (type == "CLUSTER") {
    db = std::make_shared<ClusterClient>(settings.Addrs, settings.Password, pool_size);
  } else {
    // Any type other than CLUSTER, an empty one included, ends up here.
    db = std::make_shared<SingleClient>(settings.Addrs.front(), settings.Password, pool_size);
  }
  // Capturing `db` by value keeps the client alive for as long as a copy of the clean-up exists.
  util::Cleanup cleanup = [db] {
    if (auto closed = db->Close(); !closed) {
      logger::Errorf("redis close error: {}", closed.error().Text());
    }
  };
  auto pong = db->Ping(base::Context::Background());
  if (!pong.Ok()) {
    // The caller gets no clean-up on failure, so the client is closed here.
    cleanup();
    return ping_error(pong.Err());
  }
  return std::pair{db, cleanup};
}

}  // namespace redisdb
