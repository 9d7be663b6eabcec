// RedisDB: the Redis client of the service, one interface over a single server or a Redis
// Cluster, created from the `Redis` settings by NewRedisDB.
//
//   auto made = redisdb::NewRedisDB(settings);           // fails: "Redis客户端Ping错误: ..."
//   auto& [db, cleanup] = *made;
//   auto name = db->HGet(ctx, "project:table", "id").Text();   // IsNil(name.error()): missing
//   auto pipe = db->Pipeline();
//   pipe.Set(ctx, "a", "1", 0ms);
//   pipe.Get(ctx, "a");
//   std::vector<redisdb::RedisResult> results = pipe.Exec(ctx);
//
// Every operation takes the caller's context first and returns a RedisResult that carries the
// reply or the failure; the context's deadline and cancellation bound the call besides the fixed
// dial, read and write timeouts of 10 seconds. One client is safe to share between all tasks; a
// pipeline belongs to the task that builds it.
//
// Cluster mode routes each command to the node serving its key's hash slot (learned with CLUSTER
// SLOTS from the seed addresses, kept current by MOVED redirections, ASK followed for one command
// during a migration; at most kMaxRedirects hops per command). A multi-key command (Del, Exists
// with several keys) must name keys of one slot, as Redis Cluster itself requires. A Pipeline is
// split per node: each node receives its share in one round trip. A TxPipeline is one MULTI/EXEC
// and therefore must touch a single slot (use a hash tag such as "{user1}:a", "{user1}:b");
// otherwise nothing is sent and every command fails with the CROSSSLOT error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/redisdb/command.h"
#include "service/redisdb/result.h"
#include "service/util/cleanup.h"

namespace redisdb {

// The `Redis` section of the configuration.
struct Settings {
  std::string Type;                // "CLUSTER" in any case selects the cluster client
  std::vector<std::string> Addrs;  // host:port; cluster seeds, or the single server (first only)
  std::string Password;            // sent with AUTH on every new connection; empty for none
  int PoolSize = 0;                // connections per node; 0 for kDefaultPoolSize
};

// Hops a cluster command follows (MOVED, ASK, TRYAGAIN) before its last answer is returned.
inline constexpr int kMaxRedirects = 5;
// Connections per node when PoolSize is 0: ten per processor.
size_t DefaultPoolSize();

class RedisPipeline;

class RedisDB : public RedisCommands<RedisDB, RedisResult>,
                public std::enable_shared_from_this<RedisDB> {
 public:
  virtual ~RedisDB() = default;

  // Runs any command (name first; in cluster mode the next argument routes it).
  virtual RedisResult Do(const base::Context& ctx, Command cmd) = 0;
  RedisResult Ping(const base::Context& ctx) { return Do(ctx, {"PING"}); }

  // A pipeline whose commands are sent together when executed.
  RedisPipeline Pipeline();
  // A pipeline executed as one MULTI/EXEC transaction.
  RedisPipeline TxPipeline();

  // Runs queued commands for a pipeline (`tx`: inside MULTI/EXEC); one result per command.
  virtual std::vector<RedisResult> ExecPipeline(const base::Context& ctx,
                                                const std::vector<Command>& cmds, bool tx) = 0;

  // Closes every connection; later calls fail with "redis: client is closed".
  virtual errors::Status Close() = 0;
};

// Commands queued by the operations of RedisDB (each answers the command's index among the
// results) and sent by Exec. Not safe for concurrent use; Exec empties the queue.
class RedisPipeline : public RedisCommands<RedisPipeline, size_t> {
 public:
  RedisPipeline(std::shared_ptr<RedisDB> db, bool tx) : db_(std::move(db)), tx_(tx) {}

  size_t Do(const base::Context& ctx, Command cmd) {
    cmds_.push_back(std::move(cmd));
    return cmds_.size() - 1;
  }
  size_t Len() const { return cmds_.size(); }
  // Sends the queued commands; results in queue order. An empty pipeline sends nothing.
  std::vector<RedisResult> Exec(const base::Context& ctx);

 private:
  std::shared_ptr<RedisDB> db_;
  bool tx_;
  std::vector<Command> cmds_;
};

// The first failure among pipeline results (nil replies are no failure); empty when none.
errors::Error FirstError(const std::vector<RedisResult>& results);

// The client for `settings` and its clean-up (closes the client; a failure is logged as
// "redis close error: %s"). Creation pings the server (or a cluster node) under a context without
// deadline and fails with "Redis客户端Ping错误: %+v" when it does not answer or no address is set.
errors::Result<std::pair<std::shared_ptr<RedisDB>, util::Cleanup>> NewRedisDB(
    const Settings& settings);

}  // namespace redisdb
