// Connection: one hiredis connection to one Redis server, used by one task at a time. It sends a
// batch of commands in one write and reads one reply per command, bounding every read and write
// by the fixed timeouts and the caller's context (deadline and cancellation).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/redisdb/command.h"
#include "service/redisdb/result.h"

struct redisContext;

namespace redisdb {

// Fixed connection timeouts of both client modes.
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};

class Connection {
 public:
  // Connects to `addr` ("host:port") within kDialTimeout and the context's deadline, then
  // authenticates with `password` when it is not empty.
  static errors::Result<std::unique_ptr<Connection>> Dial(const base::Context& ctx,
                                                          const std::string& addr,
                                                          const std::string& password);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `cmds` in one round trip and returns one result per command. A failure that leaves
  // the connection out of step with the server (I/O error, timeout, cancellation, a context
  // already ended) marks it broken, and every command without a reply carries that failure.
  std::vector<RedisResult> Exec(const base::Context& ctx, const std::vector<Command>& cmds);

  bool Broken() const { return broken_; }
  // False when the server closed the idle connection or data arrived unasked (checked without
  // blocking), so a pool never hands out a dead connection.
  bool Healthy() const;
  // Closes the socket; fails when the operating system reports an error closing it.
  errors::Status Close();

 private:
  Connection(redisContext* c, std::string addr) : c_(c), addr_(std::move(addr)) {}
  errors::Error IoError(const base::Context& ctx, int saved_errno) const;

  redisContext* c_;
  std::string addr_;
  bool broken_ = false;
};

}  // namespace redisdb
