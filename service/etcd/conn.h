// Connection to the etcd cluster: one gRPC channel per endpoint, the blocking dial, the
// authentication token, and the plumbing every call shares (deadline and cancellation of the
// caller's context, token metadata, failover to another endpoint, error texts).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "errors/error.h"
#include "etcd/rpc.grpc.pb.h"
#include "service/etcd/client.h"

namespace etcd::internal {

// Bound of a unary call whose context has no deadline.
inline constexpr auto kCallTimeout = std::chrono::seconds(30);

// One endpoint's channel and the stubs over it.
struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

// "host:port" from "host:port" or "http://host:port"; fails for other schemes and empty hosts.
errors::Result<std::string> ParseEndpoint(const std::string& endpoint);

// The first key after every key that begins with `prefix` (etcd's range end for a prefix).
std::string PrefixEnd(const std::string& prefix);
// The first key of a prefix range: etcd takes no empty key, and "\0" starts the key space.
inline std::string PrefixStart(const std::string& prefix) {
  return prefix.empty() ? std::string(1, '\0') : prefix;
}

class Conn {
 public:
  // Opens one channel per endpoint and waits until one of them is connected, at most
  // `DialTimeout` seconds (0: without bound); then authenticates when a user name is set.
  static errors::Result<std::shared_ptr<Conn>> Dial(const Settings& settings);

  // The endpoint that calls go to now: the last one used while it is connected, else a connected
  // one (in order after it), else the last one used.
  Endpoint& Current();

  // Prepares a unary call: the deadline of `ctx` (kCallTimeout when it has none), the token, and
  // waiting for a connection within that deadline instead of failing at once while the channel
  // reconnects (the wait is what drives the reconnection).
  void Prepare(grpc::ClientContext& cc, const base::Context& ctx);
  // Prepares a stream, which has no deadline: the token, and whether opening it waits for a
  // connection.
  void PrepareStream(grpc::ClientContext& cc, bool wait_for_ready);
  // True when `ep` is connected; otherwise lets it try to connect for at most `bound`.
  bool WaitReady(Endpoint& ep, std::chrono::milliseconds bound);

  // Runs one unary call `fn(grpc::ClientContext&, Endpoint&) -> grpc::Status` under `ctx`: the
  // context's cancellation cancels the call, an expired token is renewed and the call repeated
  // once. `what` names the call in the error text.
  template <typename Fn>
  errors::Status Call(const base::Context& ctx, std::string_view what, Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
      if (Closed()) return errors::Fail(ClosedError(what));
      if (ctx.Done()) return errors::Fail(errors::Error::Newf("etcd {}: {}", what, ctx.Err()));
      grpc::ClientContext cc;
      Prepare(cc, ctx);
      Endpoint& ep = Current();
      grpc::Status st;
      {
        std::stop_callback cancel(ctx.StopToken(), [&cc] { cc.TryCancel(); });
        st = fn(cc, ep);
      }
      if (st.ok()) return {};
      if (attempt == 0 && IsInvalidToken(st) && RenewToken(ctx)) continue;
      return errors::Fail(StatusError(what, st, ctx));
    }
  }

  // Reads every key beginning with `prefix`, in ascending key order.
  errors::Result<etcdserverpb::RangeResponse> RangePrefix(const base::Context& ctx,
                                                          const std::string& prefix);

  // Reacts to the end of a stream with `st`: renews an expired token.
  void AfterStream(const grpc::Status& st);

  // "etcd <what>: <reason>", the reason being the context's own error when it ended the call.
  static errors::Error StatusError(std::string_view what, const grpc::Status& st,
                                   const base::Context& ctx);
  static errors::Error ClosedError(std::string_view what);

  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

 private:
  explicit Conn(const Settings& settings)
      : username_(settings.Username), password_(settings.Password) {}

  errors::Status WaitConnected(const Settings& settings);
  // Fetches a new token; false when that fails or there is no user name.
  bool RenewToken(const base::Context& ctx);
  errors::Status Authenticate(const base::Context& ctx, Endpoint& ep);
  static bool IsInvalidToken(const grpc::Status& st);

  std::vector<Endpoint> endpoints_;  // fixed after Dial
  std::atomic<size_t> current_{0};
  std::atomic<bool> closed_{false};
  const std::string username_;
  const std::string password_;
  std::mutex token_mu_;  // guards token_
  std::string token_;
};

}  // namespace etcd::internal
