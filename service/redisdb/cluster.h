// ClusterClient: RedisDB over a Redis Cluster. Keeps the slot map read with CLUSTER SLOTS from
// the seed nodes, one connection pool per node, and follows MOVED and ASK redirections.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/redisdb/pool.h"
#include "service/redisdb/redis.h"
#include "service/redisdb/slots.h"

namespace redisdb {

class ClusterClient final : public RedisDB {
 public:
  ClusterClient(std::vector<std::string> seeds, std::string password, size_t pool_size);

  RedisResult Do(const base::Context& ctx, Command cmd) override;
  std::vector<RedisResult> ExecPipeline(const base::Context& ctx, const std::vector<Command>& cmds,
                                        bool tx) override;
  errors::Status Close() override;

 private:
  // The node serving `slot` (-1: any node). Loads the slot map first when it was never loaded
  // (failing when no node answers) and refreshes it after a MOVED (keeping the old map when
  // the refresh fails).
  errors::Result<std::string> NodeFor(const base::Context& ctx, int slot);
  errors::Status LoadSlots(const base::Context& ctx);
  // Records a MOVED answer in the map at once and marks the whole map for a refresh.
  void Moved(const Redirect& r);
  std::shared_ptr<Pool> PoolFor(const std::string& addr);  // nullptr once closed
  // `cmds` in one round trip to `addr`, preceded by ASKING when `asking`.
  std::vector<RedisResult> Send(const base::Context& ctx, const std::string& addr,
                                std::vector<Command> cmds, bool asking);
  RedisResult Route(const base::Context& ctx, const Command& cmd);
  std::vector<RedisResult> Pipelined(const base::Context& ctx, const std::vector<Command>& cmds);
  std::vector<RedisResult> Transaction(const base::Context& ctx, const std::vector<Command>& cmds);

  const std::vector<std::string> seeds_;
  const std::string password_;
  const size_t pool_size_;

  // Lock order: load_mu_, then slots_mu_ or pools_mu_; slots_mu_ and pools_mu_ are never held
  // together.
  std::mutex load_mu_;                 // serialises slot-map loads
  std::shared_mutex slots_mu_;         // guards slots_
  std::vector<std::string> slots_;     // owner address of each slot; empty until first loaded
  std::atomic<bool> stale_{false};     // a MOVED showed the map is out of date
  std::atomic<unsigned> next_any_{0};  // spreads keyless commands over the nodes
  std::mutex pools_mu_;                // guards pools_ and closed_
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;
};

}  // namespace redisdb
