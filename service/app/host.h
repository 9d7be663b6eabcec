// The host: builds the HTTP and gRPC servers from the service's registrars and the configuration,
// starts them with the runner in the background and registers the instance in etcd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server_builder.h>

#include "base/executor.h"
#include "errors/error.h"
#include "service/config/app.h"
#include "service/etcd/client.h"
#include "service/grpc/middleware/chain.h"
#include "service/http/engine.h"
#include "service/http/server.h"
#include "service/util/cleanup.h"

namespace app {

// Adds the service's HTTP routes below its prefix.
class RouteRegistrar {
 public:
  virtual ~RouteRegistrar() = default;
  virtual std::string Prefixes() const = 0;
  virtual void Register(http::Engine& engine) = 0;
};

// Adds the service's gRPC services; unary methods run through `chain`, which outlives the server.
class GrpcRegistrar {
 public:
  virtual ~GrpcRegistrar() = default;
  virtual void Register(grpc::ServerBuilder& builder,
                        std::shared_ptr<grpcmw::UnaryChain> chain) = 0;
};

struct HttpHandOver {
  std::shared_ptr<RouteRegistrar> registrar;
  std::vector<http::HandlerFunc> middleware;
};

struct GrpcHandOver {
  std::shared_ptr<GrpcRegistrar> registrar;
  std::vector<grpcmw::UnaryMiddleware> middleware;
  // At shutdown, once no request of either server is in flight: ends the long-lived streams the
  // registrar's services hold (at the given end of the grace period at the latest).
  std::function<void(std::chrono::steady_clock::time_point)> end_streams;
};

// The beginning of the error of a start that failed because a server could not start (its port
// is taken, ...) or the instance could not be registered.
inline constexpr char kServeFailure[] = "failed to server: ";
bool IsServeFailure(const errors::Error& err);

// Fails with "服务名为空" without a service name, and for an unknown run mode. Starts the servers
// and registers the instance before it returns; when either fails, the servers are closed again,
// nothing stays registered and the error reads "failed to server: <cause>". The clean-up
// deregisters, stops accepting, lets the calls in flight finish for up to
// `Server.HTTP.ShutdownTimeout` seconds (0: 10) and returns once both servers have stopped.
errors::Result<util::Cleanup> InitApp(std::shared_ptr<etcd::Client> etcd,
                                      HttpHandOver http_hand_over, GrpcHandOver grpc_hand_over,
                                      const config::App& app,
                                      std::shared_ptr<base::Executor> workers);

// The HTTP server's bounds from `Server.HTTP`: body size (`MaxContentLength`, 0: 32 MiB), open
// connections (`MaxConnections`, 0: 1024), request deadline and read deadline (`Timeout`; reads
// 60 seconds without one).
http::ServerOptions HttpServerOptions(const config::App& app);

// The engine: the no-route answer, the profiling routes under "<prefix>/pprof" and the metrics
// route "<prefix>/metrics" (both outside every middleware; `Metrics.Token`), then trace (only
// below the prefix), recovery, localisation (when `LocaleDir` exists), cross-origin
// (`CORS.Enable`), the hand-over middleware, compression (`GZIP.Enable`), the service's routes,
// and the documentation under "<prefix>/swagger" when `Swagger` is true. Fails when the locale
// directory cannot be loaded.
errors::Result<std::shared_ptr<http::Engine>> InitHttpEngine(const HttpHandOver& hand_over,
                                                             const config::App& app);

// The unary chain of the gRPC server, outermost first: the hand-over middleware (the token check),
// recovery, and the error translator of the locale directory `LocaleDir` when it exists; every
// call gets the deadline `Server.GRPC.Timeout`. Fails when the locale directory cannot be loaded.
errors::Result<std::shared_ptr<grpcmw::UnaryChain>> InitGrpcChain(const GrpcHandOver& hand_over,
                                                                  const config::App& app);

}  // namespace app
