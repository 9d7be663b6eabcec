// Pool: the connections of one Redis server, at most `size` open at once, shared by all tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "service/redisdb/connection.h"

namespace redisdb {

// Text of the failure of every call made after the client was closed.
inline constexpr char kClosedText[] = "redis: client is closed";

class Pool {
 public:
  Pool(std::string addr, std::string password, size_t size);
  ~Pool();

  const std::string& Addr() const { return addr_; }

  // Runs `cmds` in one round trip on a pooled connection (see Connection::Exec). Waiting for a
  // free connection ends with the context or after kReadTimeout plus one second.
  std::vector<RedisResult> Exec(const base::Context& ctx, const std::vector<Command>& cmds);

  // Closes the idle connections and refuses further calls; connections in use are closed when
  // their call ends. Reports the first error closing a socket.
  errors::Status Close();

 private:
  errors::Result<std::unique_ptr<Connection>> Acquire(const base::Context& ctx);
  void Release(std::unique_ptr<Connection> conn);

  const std::string addr_;
  const std::string password_;
  const size_t size_;
  std::mutex mu_;  // guards idle_, open_, closed_
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle, in use, or being dialled
  bool closed_ = false;
};

}  // namespace redisdb
