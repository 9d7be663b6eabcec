// The gRPC server the host runs: the service's registrar adds its services, the standard health
// service and reflection are always offered, message sizes are limited. Plain connections by
// default; with a certificate, a key and a client CA, TLS that requires a client certificate
// signed by that CA.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "errors/error.h"
#include "service/config/app.h"

namespace app {

// PEM texts of the server's TLS identity and of the CA that client certificates must chain to.
struct GrpcTls {
  std::string cert_chain;
  std::string private_key;  // never logged
  std::string client_ca;
};

struct GrpcServerOptions {
  std::string host;            // empty: all interfaces
  int port = 0;                // 0: any free port
  int64_t limit_mib = 0;       // largest message in each direction; 0: 16 MiB
  std::optional<GrpcTls> tls;  // absent: plain connections
};

// The largest message in each direction, in bytes, for `Server.GRPC.Limit` mebibytes (0 or less:
// 16 MiB).
int64_t GrpcMessageLimitBytes(int64_t limit_mib);

// The options of the configured gRPC section. TLS is on when CertFile, KeyFile and ClientCAFile
// are all set and off when none is; some but not all, or a file that cannot be read, is an
// error that names the setting.
errors::Result<GrpcServerOptions> GrpcServerOptionsFrom(const config::GRPCSection& section);

class GrpcServer {
 public:
  // `register_services` adds the service implementations to the builder before it starts.
  GrpcServer(GrpcServerOptions options,
             std::function<void(grpc::ServerBuilder&)> register_services);
  ~GrpcServer();

  errors::Status Start();
  // Graceful stop: calls in flight get up to `grace` to finish, then are cancelled; the
  // grace-end hook runs then, so that handlers waiting on work of their own end too.
  void Stop(std::chrono::seconds grace);
  // What Stop runs when the grace period ends with calls still in flight.
  void OnGraceEnd(std::function<void()> hook) { grace_end_ = std::move(hook); }
  // What Stop runs beside the server's own shutdown, on a thread of its own, with the end of the
  // grace period: it ends the calls that would otherwise hold the shutdown until then (streams
  // that never end on their own).
  void OnShutdown(std::function<void(std::chrono::steady_clock::time_point)> hook) {
    shutdown_ = std::move(hook);
  }

  std::string Host() const { return options_.host; }
  int Port() const { return port_; }

 private:
  GrpcServerOptions options_;
  std::function<void(grpc::ServerBuilder&)> register_services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::function<void()> grace_end_;
  std::function<void(std::chrono::steady_clock::time_point)> shutdown_;
};

}  // namespace app
