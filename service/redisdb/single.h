// SingleClient: RedisDB over one Redis server and its connection pool.
#pragma once

#include <string>

#include "service/redisdb/pool.h"
#include "service/redisdb/redis.h"

namespace redisdb {

// Both command paths end in the same pool: Do sends a batch of one and takes the first result,
// while ExecPipeline adds the transaction wrapping and unwrapping only when `tx` is set and the
// batch is not empty.
class SingleClient final : public RedisDB {
 public:
  SingleClient(std::string addr, std::string password, size_t pool_size)
      : pool_(std::move(addr), std::move(password), pool_size) {}

  RedisResult Do(const base::Context& ctx, Command cmd) override;
  std::vector<RedisResult> ExecPipeline(const base::Context& ctx, const std::vector<Command>& cmds,
                                        bool tx) override;
  errors::Status Close() override { return pool_.Close(); }

 private:
  Pool pool_;
};

}  // namespace redisdb
