// The commands behind the client's operations, built once for both the client (which runs each
// at once) and a pipeline (which queues them), and the MULTI/EXEC framing of a transaction.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "service/redisdb/result.h"

namespace redisdb {

// One command: its name followed by its arguments. In cluster mode the first argument after the
// name is the key that selects the node.
using Command = std::vector<std::string>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The operations of the client, each turned into a Command and handed to Derived::Do(ctx, cmd),
// whose answer (R) is returned unchanged.
template <typename Derived, typename R>
class RedisCommands {
 public:
  using Millis = std::chrono::milliseconds;

  R Get(const base::Context& ctx, std::string key) { return Run(ctx, {"GET", std::move(key)}); }
  // Sets `key`; a positive `expiration` makes it expire, 0 keeps it.
  R Set(const base::Context& ctx, std::string key, std::string value, Millis expiration) {
    Command cmd{"SET", std::move(key), std::move(value)};
    if (expiration.count() > 0) Append(cmd, {"PX", std::to_string(expiration.count())});
    return Run(ctx, std::move(cmd));
  }
  // Sets `key` only when it does not exist; the reply reads true (Bool) when it was set.
  R SetNX(const base::Context& ctx, std::string key, std::string value, Millis expiration) {
    if (expiration.count() <= 0) return Run(ctx, {"SETNX", std::move(key), std::move(value)});
    return Run(ctx, {"SET", std::move(key), std::move(value), "PX",
                     std::to_string(expiration.count()), "NX"});
  }
  R Del(const base::Context& ctx, std::vector<std::string> keys) {
    return Run(ctx, Prefixed("DEL", std::move(keys)));
  }
  R Exists(const base::Context& ctx, std::vector<std::string> keys) {
    return Run(ctx, Prefixed("EXISTS", std::move(keys)));
  }
  R HGet(const base::Context& ctx, std::string key, std::string field) {
    return Run(ctx, {"HGET", std::move(key), std::move(field)});
  }
  R HMGet(const base::Context& ctx, std::string key, std::vector<std::string> fields) {
    Command cmd{"HMGET", std::move(key)};
    Append(cmd, std::move(fields));
    return Run(ctx, std::move(cmd));
  }
  R HGetAll(const base::Context& ctx, std::string key) {
    return Run(ctx, {"HGETALL", std::move(key)});
  }
  R HSet(const base::Context& ctx, std::string key, const FieldValues& pairs) {
    return Run(ctx, WithPairs("HSET", std::move(key), pairs));
  }
  R HMSet(const base::Context& ctx, std::string key, const FieldValues& pairs) {
    return Run(ctx, WithPairs("HMSET", std::move(key), pairs));
  }
  R HSetNX(const base::Context& ctx, std::string key, std::string field, std::string value) {
    return Run(ctx, {"HSETNX", std::move(key), std::move(field), std::move(value)});
  }
  R HDel(const base::Context& ctx, std::string key, std::vector<std::string> fields) {
    Command cmd{"HDEL", std::move(key)};
    Append(cmd, std::move(fields));
    return Run(ctx, std::move(cmd));
  }

 private:
  R Run(const base::Context& ctx, Command cmd) {
    return static_cast<Derived*>(this)->Do(ctx, std::move(cmd));
  }
  static void Append(Command& cmd, std::vector<std::string> more) {
    for (auto& a : more) cmd.push_back(std::move(a));
  }
  static Command Prefixed(const char* name, std::vector<std::string> args) {
    Command cmd{name};
    Append(cmd, std::move(args));
    return cmd;
  }
  static Command WithPairs(const char* name, std::string key, const FieldValues& pairs) {
    Command cmd{name, std::move(key)};
    for (const auto& [f, v] : pairs) Append(cmd, {f, v});
    return cmd;
  }
};

// [ASKING when `asking`,] MULTI, the commands, EXEC: a transaction sent in one round trip.
std::vector<Command> WrapTx(const std::vector<Command>& cmds, bool asking);

// The result of each of `n` commands from the replies to WrapTx(cmds, asking): the element of
// EXEC's array, or the command's own error when queueing refused it, or the failure that ended
// the whole transaction.
std::vector<RedisResult> UnwrapTx(const std::vector<RedisResult>& raw, size_t n, bool asking);

}  // namespace redisdb
