// The unary call chain of the gRPC server: every unary method runs its handler through the
// installed middleware (token check, recovery, error translation) in order, with a context that
// carries the client's and the configured per-call deadline and ends at the end of the
// shutdown's grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "errors/error.h"

namespace grpcmw {

struct UnaryCall {
  grpc::ServerContext* server = nullptr;  // metadata, peer
  std::string method;                     // full name, e.g. "/driver.DriverService/BatchCommand"
  const google::protobuf::Message* request = nullptr;
  google::protobuf::Message* reply = nullptr;
};

using UnaryHandler = std::function<errors::Status(const base::Context&, UnaryCall&)>;
using UnaryMiddleware =
    std::function<errors::Status(const base::Context&, UnaryCall&, const UnaryHandler& next)>;

// Turns exceptions escaping a handler into errors, so a faulty handler never ends the process.
UnaryMiddleware Recovery();

class UnaryChain {
 public:
  UnaryChain() { std::tie(root_, cancel_) = base::Context::Background().WithCancel(); }

  // Middleware run outermost first, in the order added.
  void Use(UnaryMiddleware middleware) { middleware_.push_back(std::move(middleware)); }
  // Per-call deadline; zero means none beyond the client's own.
  void SetTimeout(std::chrono::seconds timeout) { timeout_ = timeout; }

  // Runs `handler` through the chain. A remaining error fails the call with UNKNOWN and the
  // error's text; a middleware that answered with a reply record returns no error. The call is
  // counted by `method` and status (call_metrics.h).
  grpc::Status Handle(grpc::ServerContext* server, std::string method,
                      const google::protobuf::Message* request, google::protobuf::Message* reply,
                      const UnaryHandler& handler) const;

  // The context handed to handlers: the client's deadline, the configured timeout, and the
  // chain's own cancellation (CancelCalls).
  base::Context CallContext(grpc::ServerContext* server) const;

  // Cancels the context of every call in flight and of every later one: at the end of the
  // shutdown grace period, handlers still waiting (a command's retries, say) end at once.
  void CancelCalls() const { cancel_(); }

  // No call is being handled.
  bool Idle() const { return *in_flight_ == 0; }

 private:
  std::vector<UnaryMiddleware> middleware_;
  std::chrono::seconds timeout_{0};
  base::Context root_;
  std::function<void()> cancel_;
  // Shared by copies, which serve the same calls.
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace grpcmw
