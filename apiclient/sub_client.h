// SubClient: the client side of one platform service ("spm", "core", ...): its connection through
// the registry, created when first needed, and the one place where a unary call is made (instance
// choice, outgoing metadata, per-call credential, deadline, cancellation, recovery).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "apiclient/conn.h"
#include "apiclient/metadata.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/config/app.h"

namespace apiclient {

// Per-call timeout when the `Timeout` setting is 0.
inline constexpr uint64_t kDefaultTimeoutSeconds = 120;

// Adds what authenticates a call to its outgoing metadata; `method` is the full method name.
using Credential =
    std::function<errors::Status(const base::Context& ctx, std::string_view method, MD& md)>;

// The text of a failed call: "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& status);

class SubClient {
 public:
  SubClient(std::string name, config::APISection cfg, Registry registry, Credential credential);
  ~SubClient();
  SubClient(const SubClient&) = delete;
  SubClient& operator=(const SubClient&) = delete;

  const std::string& Name() const { return name_; }

  // The connection, created when there is none yet. Creation failure: "grpc.Dial error: %s".
  errors::Result<std::shared_ptr<Conn>> Connection();

  // One unary call of `method` over `conn`. The outgoing metadata is the context's (unless
  // `forward_context_metadata` is false) with the entries of `md` replacing keys they share,
  // plus what the credential adds. The call is bounded by the per-call timeout and the context's
  // deadline, and cancelled with the context. Failures, the credential's included, come back as
  // a status.
  grpc::Status Invoke(Conn& conn, const base::Context& ctx, const char* method, const MD& md,
                      const google::protobuf::Message& request, google::protobuf::Message* reply,
                      bool forward_context_metadata = true) const;

  // Closes the connection (a later call creates it again).
  errors::Status Close();

 private:
  grpc::Status InvokeOnce(Conn& conn, const base::Context& ctx, const char* method, const MD& md,
                          const google::protobuf::Message& request,
                          google::protobuf::Message* reply, bool forward) const;

  const std::string name_;
  const config::APISection cfg_;
  const Registry registry_;
  const Credential credential_;
  const std::chrono::seconds timeout_;
  std::shared_mutex mu_;  // guards conn_: exclusive to create or close it, shared to read it
  std::shared_ptr<Conn> conn_;
};

}  // namespace apiclient
