// One platform service's connection and the unary call every client method goes through.
#include "apiclient/sub_client.h"

#include <array>
#include <exception>
#include <mutex>
#include <stop_token>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include "apiclient/describe.h"
#include "apiclient/errors.h"
#include "logger/logger.h"

namespace apiclient {

// Keeps one service's connection, opened on first use, and carries unary calls over it. Connection
// dials under mu_ and shares the resulting Conn; Invoke wraps InvokeOnce, which merges metadata,
// picks a channel, runs the credential if there is one and blocks until the reply. A call's
// failure comes back as a grpc::Status, which StatusText turns into readable text.
std::string StatusText(const grpc::Status& status) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The unsigned cast turns a negative code into a huge one, so one comparison covers both ends;
  // code 20 prints as "Code(20)".
  auto code = static_cast<size_t>(status.error_code());
  std::string name = code < kNames.size() ? kNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

SubClient::SubClient(std::string name, config::APISection cfg, Registry registry,
                     Credential credential)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      registry_(std::move(registry)),
      credential_(std::move(credential)),
      timeout_(cfg_.Timeout == 0 ? kDefaultTimeoutSeconds : cfg_.Timeout) {}

SubClient::~SubClient() { (void)Close(); }

errors::Result<std::shared_ptr<Conn>> SubClient::Connection() {
  {
    std::shared_lock lock(mu_);
    if (conn_) return conn_;
  }
  std::unique_lock lock(mu_);
  // Another thread may have dialled between the release of the shared lock and this one.
  if (conn_) return conn_;
  std::string described = Describe(cfg_);
  logger::Infof("{} grpc client cc, {}", name_, described);
  logger::Infof("grpc create conn,serviceName: {} config: {}", name_, described);
  auto svc = cfg_.Services.find(name_);
  // A service's own metadata replaces the general metadata as a whole; the two are not merged.
  const config::TextMap& filter = svc != cfg_.Services.end() && !svc->second.Metadata.empty()
                                      ? svc->second.Metadata
                                      : cfg_.Metadata;
  // Dialling under the exclusive lock makes concurrent first callers wait and share one Conn. A
  // failure leaves conn_ empty, so the next call tries again.
  auto conn = Conn::Dial(registry_, name_, filter);
  if (!conn) {
    return errors::Fail(ResponseError{fmt::format("grpc.Dial error: {}", conn.error().Text()), {}});
  }
  conn_ = std::move(*conn);
  return conn_;
}

grpc::Status SubClient::Invoke(Conn& conn, const base::Context& ctx, const char* method,
                               const MD& md, const google::protobuf::Message& request,
                               google::protobuf::Message* reply, bool forward) const {
  // Recovery: nothing thrown below a call may leave the client.
  try {
    return InvokeOnce(conn, ctx, method, md, request, reply, forward);
  } catch (const std::exception& e) {
    logger::Errorf("grpc client recovered from {}: {}", method, e.what());
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  }
}

grpc::Status SubClient::InvokeOnce(Conn& conn, const base::Context& ctx, const char* method,
                                   const MD& md, const google::protobuf::Message& request,
                                   google::protobuf::Message* reply, bool forward) const {
  MD outgoing;
  if (forward) {
    if (auto from_ctx = OutgoingMetadata(ctx)) outgoing = std::move(*from_ctx);
  }
  // Values in md replace forwarded ones for the same key: forwarded [a] and md [b] send [b], not
  // both.
  for (const auto& [key, values] : md) outgoing[key] = values;
  // An instance is chosen before the credential runs, as a channel picks its transport before
  // asking for per-call metadata: a service without instances fails as such, not as a token
  // fetch that could not reach the token service.
  auto channel = conn.Pick();
  if (!channel) return channel.error();
  if (credential_) {
    if (auto st = credential_(ctx, method, outgoing); !st) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().Text());
    }
  }
  // Checked after the credential, which may have used up the remaining time, so that a finished
  // context sends no request.
  if (ctx.Done()) {
    bool expired = ctx.Err() == base::Context::kDeadlineExceeded;
    return grpc::Status(expired ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                        ctx.Err());
  }

  grpc::ClientContext cc;
  auto deadline = std::chrono::system_clock::now() + timeout_;
  if (auto own = ctx.Deadline()) {
    // The context's deadline is measured on its own clock, so the time left is carried over to the
    // system clock. The earlier limit wins: a 120 s timeout with 5 s left in the context gives 5
    // s.
    auto left = *own - base::Context::Clock::now();
    auto by_ctx = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    if (by_ctx < deadline) deadline = by_ctx;
  }
  cc.set_deadline(deadline);
  for (const auto& [key, values] : outgoing) {
    for (const auto& value : values) cc.AddMetadata(key, value);
  }
  grpc::internal::RpcMethod rpc(method, grpc::internal::RpcMethod::NORMAL_RPC);
  // Declared after cc so that it is destroyed first; its destructor waits for a callback running
  // on another thread, which therefore cannot touch a dead ClientContext.
  std::stop_callback cancel(ctx.StopToken(), [&cc] { cc.TryCancel(); });
  // The base Message type lets one function serve every method, so the caller must pass a reply of
  // the type that method returns.
  return grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
      channel->get(), rpc, &cc, request, reply);
}

errors::Status SubClient::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock lock(mu_);
    // Taken out under the lock but closed outside it, so stopping the watch does not block other
    // users of mu_. A later Connection dials anew, while holders of the old Conn get UNAVAILABLE
    // from Pick.
    conn = std::move(conn_);
  }
  if (!conn) return {};
  return conn->Close();
}

}  // namespace apiclient
