// Unary chain and the recovery middleware.
#include "service/grpc/middleware/chain.h"

#include <exception>

#include "logger/logger.h"
#include "service/grpc/middleware/call_metrics.h"

namespace grpcmw {

namespace {

// Runs each unary call through a chain of middleware around its handler and turns the result into
// a gRPC status. Handle() counts the call as in flight, derives its context, runs the chain and
// records the outcome. The recovery middleware converts exceptions into logged errors, which then
// take the same path as ordinary failures.
errors::Status Recovered(const base::Context& ctx, const std::string& what) {
  logger::WithContext(ctx).WithField("stack", errors::CaptureStack()).Errorf("[panic]: {}", what);
  return errors::Fail(errors::Error::New("[panic]: " + what));
}

}  // namespace

// Covers only what runs inside it: middleware listed before this one is outside the try block.
UnaryMiddleware Recovery() {
  return [](const base::Context& ctx, UnaryCall& call, const UnaryHandler& next) -> errors::Status {
    try {
      return next(ctx, call);
    } catch (const std::exception& e) {
      return Recovered(ctx, e.what());
    } catch (...) {
      return Recovered(ctx, "unknown exception");
    }
  };
}

base::Context UnaryChain::CallContext(grpc::ServerContext* server) const {
  base::Context ctx = root_;
  if (timeout_.count() > 0) ctx = ctx.WithTimeout(timeout_);
  auto client_deadline = server->deadline();
  auto now_sys = std::chrono::system_clock::now();
  // A call without a client deadline reports one at the far end of the clock, so a year or more
  // ahead counts as none.
  if (client_deadline < now_sys + std::chrono::hours(24 * 365)) {
    // Carried over as remaining time because the clocks have different epochs: 5 s left stays 5 s,
    // and a deadline already past stays past.
    ctx = ctx.WithDeadline(std::chrono::steady_clock::now() + (client_deadline - now_sys));
  }
  return ctx;
}

grpc::Status UnaryChain::Handle(grpc::ServerContext* server, std::string method,
                                const google::protobuf::Message* request,
                                google::protobuf::Message* reply,
                                const UnaryHandler& handler) const {
  ++*in_flight_;
  // Decrements on every way out, exceptions included.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{*in_flight_};
  UnaryCall call{server, std::move(method), request, reply};
  // Compose from the innermost outwards so middleware_[0] runs first.
  UnaryHandler next = handler;
  // For [A, B] the loop wraps the handler in B, then in A, so a call passes A, B, handler.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    next = [mw = *it, inner = std::move(next)](const base::Context& ctx, UnaryCall& c) {
      return mw(ctx, c, inner);
    };
  }
  errors::Status status = next(CallContext(server), call);
  grpc::Status answer =
      status ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, status.error().Text());
  // `method` was moved into `call`, so it is read from there.
  CountCall(call.method, answer.error_code());
  return answer;
}

}  // namespace grpcmw
