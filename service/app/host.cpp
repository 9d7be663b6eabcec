// Host: servers, their middleware, the runner and its registration.
#include "service/app/host.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "logger/logger.h"
#include "service/app/grpc_server.h"
#include "service/app/runner.h"
#include "service/grpc/middleware/unary_error.h"
#include "service/http/metrics_route.h"
#include "service/http/middleware/middleware.h"
#include "service/http/pprof.h"
#include "service/http/swagger.h"

namespace app {
namespace {

// Turns the hand-over objects and the configuration into running servers. InitApp builds one
// Transport for each registrar it is given, HTTP first so that the gRPC side can watch it at
// shutdown, and passes them to a Runner together with the etcd registrar. The two adapters let the
// runner start, stop and query either server through one interface. A build error returns before
// the runner is started; afterwards the returned clean-up holds the runner and stops it.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(std::shared_ptr<http::Server> server) : server_(std::move(server)) {}
  errors::Status Start() override { return server_->Start(); }
  void Stop(std::chrono::seconds grace) override { server_->Stop(grace); }
  errors::Result<std::string> Endpoint() const override {
    return ListenURL("http", server_->Host(), server_->Port());
  }
  std::string Kind() const override { return "HTTP"; }
  bool Idle() const override { return server_->Idle(); }
  std::string ListenAddress() const override {
    return http::JoinHostPort(server_->Host().empty() ? "0.0.0.0" : server_->Host(),
                              server_->Port());
  }

 private:
  std::shared_ptr<http::Server> server_;
};

// Idle asks the chain, not the server, so only calls that run through the chain count. Long-lived
// streams held by the registrar's services do not keep it busy, which lets the shutdown callback
// in BuildGrpc wait for idleness while those streams are still open.
class GrpcTransport : public Transport {
 public:
  GrpcTransport(std::shared_ptr<GrpcServer> server, std::shared_ptr<grpcmw::UnaryChain> chain)
      : server_(std::move(server)), chain_(std::move(chain)) {}
  errors::Status Start() override { return server_->Start(); }
  void Stop(std::chrono::seconds grace) override { server_->Stop(grace); }
  errors::Result<std::string> Endpoint() const override {
    return ListenURL("grpc", server_->Host(), server_->Port());
  }
  std::string Kind() const override { return "gRPC"; }
  bool Idle() const override { return chain_->Idle(); }
  std::string ListenAddress() const override {
    return http::JoinHostPort(server_->Host().empty() ? "0.0.0.0" : server_->Host(),
                              server_->Port());
  }

 private:
  std::shared_ptr<GrpcServer> server_;
  std::shared_ptr<grpcmw::UnaryChain> chain_;
};

errors::Status CheckRunMode(const std::string& mode) {
  // An empty mode passes like the three named ones. The comparison is case-sensitive, so "Debug"
  // is refused.
  if (mode.empty() || mode == "debug" || mode == "release" || mode == "test") return {};
  return errors::Fail(
      errors::Error::Newf("unknown run mode: {} (available modes: debug, release, test)", mode));
}

// The localisation middlewares are installed when the locale directory exists.
bool LocaleDirExists(const std::string& dir) {
  std::error_code ec;
  // With an error code, exists returns false instead of throwing when the path cannot be examined;
  // localisation is then left out and the start goes on.
  return !dir.empty() && std::filesystem::exists(dir, ec);
}

errors::Result<std::shared_ptr<Transport>> BuildHttp(const HttpHandOver& hand_over,
                                                     const config::App& app,
                                                     std::shared_ptr<base::Executor> workers) {
  if (auto st = CheckRunMode(app.RunMode); !st) return errors::Fail(st.error());
  auto engine = InitHttpEngine(hand_over, app);
  if (!engine) return errors::Fail(engine.error());
  http::ServerOptions options = HttpServerOptions(app);
  // Route on the header: bodies of requests without a route are never read.
  options.wants_body = [engine = *engine](const http::Request& head) {
    return engine->Routes(head);
  };
  // Both callbacks hold their own shared pointer to the engine, so it lives as long as the server
  // keeps either of them.
  auto server = std::make_shared<http::Server>(
      options,
      [engine = *engine](std::shared_ptr<http::Exchange> ex, http::Reply reply) {
        engine->Serve(std::move(ex), reply);
      },
      std::move(workers));
  return std::make_shared<HttpTransport>(std::move(server));
}

// Waits until no server of `servers` handles a request, or `until`.
void WaitIdle(const std::vector<std::shared_ptr<Transport>>& servers,
              std::chrono::steady_clock::time_point until) {
  // An empty list counts as idle, because all_of is true for it.
  auto idle = [&] {
    return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->Idle(); });
  };
  // Polls every 20 ms, so the wait can pass `until` by about one sleep. If `until` is already
  // over, it returns without sleeping.
  while (!idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `others`: the servers whose requests may still need the streams at shutdown.
errors::Result<std::shared_ptr<Transport>> BuildGrpc(
    const GrpcHandOver& hand_over, const config::App& app,
    std::vector<std::shared_ptr<Transport>> others) {
  auto chain = InitGrpcChain(hand_over, app);
  if (!chain) return errors::Fail(chain.error());
  auto options = GrpcServerOptionsFrom(app.Server.GRPC);
  if (!options) return errors::Fail(options.error());
  auto server = std::make_shared<GrpcServer>(
      *options, [registrar = hand_over.registrar, chain = *chain](grpc::ServerBuilder& b) {
        registrar->Register(b, chain);
      });
  // Captures the chain and not the server: a server pointer stored in the server's own callback
  // would keep it alive for good.
  server->OnGraceEnd([chain = *chain] { chain->CancelCalls(); });
  auto transport = std::make_shared<GrpcTransport>(server, *chain);
  if (hand_over.end_streams) {
    // The server's shutdown waits for every call, and driver streams never end on their own:
    // they end once no request of either server can still need them.
    others.push_back(transport);
    // Weak pointers, because the transport owns the server and the server owns this callback.
    // Strong ones would close that circle and neither would ever be freed.
    std::vector<std::weak_ptr<Transport>> watched(others.begin(), others.end());
    server->OnShutdown([watched, end = hand_over.end_streams](auto until) {
      std::vector<std::shared_ptr<Transport>> servers;
      for (const auto& w : watched) {
        // A transport that is already gone is skipped and so counts as idle. The locked copies
        // keep the others alive during the wait.
        if (auto s = w.lock()) servers.push_back(std::move(s));
      }
      WaitIdle(servers, until);
      // Runs even when the wait ended at `until` with requests still in flight; otherwise the open
      // streams would hold up the server's shutdown.
      end(until);
    });
  }
  return std::shared_ptr<Transport>(std::move(transport));
}

std::chrono::seconds ShutdownGrace(const config::App& app) {
  constexpr int64_t kDefault = 10, kLongest = 3600;
  int64_t seconds = app.Server.HTTP.ShutdownTimeout;
  // Zero and negative values give the default, larger ones are capped: 0 becomes 10, 30 stays 30,
  // 7200 becomes 3600. The clean-up passes this one value to the runner for both servers.
  return std::chrono::seconds(seconds > 0 ? std::min(seconds, kLongest) : kDefault);
}

}  // namespace

bool IsServeFailure(const errors::Error& err) {
  // An empty error is no serve failure. The match is on the start of the text, so an error wrapped
  // with other words in front is no longer recognised.
  return err && err.Text().starts_with(kServeFailure);
}

http::ServerOptions HttpServerOptions(const config::App& app) {
  const auto& s = app.Server.HTTP;
  http::ServerOptions options;
  options.host = s.Host;
  options.port = static_cast<int>(s.Port);
  options.timeout_seconds = s.Timeout;
  // Zero or less keeps the default in ServerOptions. The test must come before the cast, since -1
  // as an unsigned value would become a huge limit.
  if (s.MaxContentLength > 0) options.body_limit = static_cast<uint64_t>(s.MaxContentLength);
  if (s.MaxConnections > 0) options.max_connections = static_cast<size_t>(s.MaxConnections);
  options.io_threads = 2;
  return options;
}

errors::Result<std::shared_ptr<http::Engine>> InitHttpEngine(const HttpHandOver& hand_over,
                                                             const config::App& app) {
  auto engine = std::make_shared<http::Engine>();
  // A known path under another method gets the no-route answer too.
  engine->NoRoute(httpmw::NoRouteHandler());
  const std::string prefix = hand_over.registrar->Prefixes();
  // These two routes are added before the first Use call, which keeps them outside the middleware.
  // Moved further down, they would run behind it.
  http::RegisterProfiling(*engine, prefix + "/pprof");
  http::RegisterMetrics(*engine, prefix + "/metrics", app.Metrics.Token);

  engine->Use(httpmw::TraceMiddleware({httpmw::AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(httpmw::RecoveryMiddleware());
  if (LocaleDirExists(app.LocaleDir)) {
    auto localize = httpmw::I18nLocalize(app.LocaleDir);
    if (!localize) return errors::Fail(localize.error());
    engine->Use(*localize);
  }
  if (app.CORS.Enable) {
    engine->Use(
        httpmw::CorsMiddleware({app.CORS.AllowOrigins, app.CORS.AllowMethods, app.CORS.AllowHeaders,
                                app.CORS.AllowCredentials, app.CORS.MaxAge}));
  }
  for (const auto& mw : hand_over.middleware) engine->Use(mw);
  if (app.GZIP.Enable) {
    engine->Use(httpmw::GzipMiddleware({app.GZIP.ExcludedExtentions, app.GZIP.ExcludedPaths}));
  }
  // Comes after every Use call, so the service's routes run behind the whole middleware list.
  hand_over.registrar->Register(*engine);
  if (app.Swagger) http::RegisterSwagger(*engine, prefix + "/swagger");
  return engine;
}

errors::Result<std::shared_ptr<grpcmw::UnaryChain>> InitGrpcChain(const GrpcHandOver& hand_over,
                                                                  const config::App& app) {
  // Outermost first: the token check's refusals and recovered faults reach the caller as failed
  // calls, while handler errors become reply records when the translator is installed.
  auto chain = std::make_shared<grpcmw::UnaryChain>();
  // Added before recovery and so outside it, whereas InitHttpEngine adds its hand-over middleware
  // after recovery.
  for (const auto& mw : hand_over.middleware) chain->Use(mw);
  chain->Use(grpcmw::Recovery());
  if (LocaleDirExists(app.LocaleDir)) {
    auto translate = grpcmw::UnaryError(app.LocaleDir);
    if (!translate) return errors::Fail(translate.error());
    chain->Use(*translate);
  }
  chain->SetTimeout(std::chrono::seconds(app.Server.GRPC.Timeout));
  return chain;
}

errors::Result<util::Cleanup> InitApp(std::shared_ptr<etcd::Client> etcd,
                                      HttpHandOver http_hand_over, GrpcHandOver grpc_hand_over,
                                      const config::App& app,
                                      std::shared_ptr<base::Executor> workers) {
  if (app.ServerName.empty()) return errors::Fail(errors::Error::New("服务名为空"));
  std::vector<std::shared_ptr<Transport>> servers;
  if (http_hand_over.registrar) {
    auto http = BuildHttp(http_hand_over, app, workers);
    if (!http) return errors::Fail(http.error());
    servers.push_back(*http);
  }
  if (grpc_hand_over.registrar) {
    // `servers` holds the HTTP transport at this point, if there is one. Building gRPC first would
    // leave its shutdown unaware of HTTP requests that still need the streams.
    auto grpc = BuildGrpc(grpc_hand_over, app, servers);
    if (!grpc) return errors::Fail(grpc.error());
    servers.push_back(*grpc);
  }
  // With no registrar at all there is nothing to run or register, so the clean-up does nothing.
  if (servers.empty()) return util::Cleanup([] {});

  auto registry = std::make_shared<EtcdRegistry>(etcd);
  auto registrar = std::make_shared<Registrar>(registry, app.Endpoints);
  auto runner = std::make_shared<Runner>(app.ServerName, app.Server.Metadata, servers, registrar);
  if (auto st = runner->Start(); !st) {
    // Only failures of the runner's start get the prefix that IsServeFailure looks for; the
    // configuration and build errors above are returned without it.
    return errors::Fail(errors::Error::New(kServeFailure + st.error().Text()));
  }
  // The grace is computed now and stored, because `app` is a reference that may no longer be valid
  // when the clean-up runs. The captured pointer keeps the runner alive until then.
  return util::Cleanup([runner, grace = ShutdownGrace(app)] {
    if (auto st = runner->Stop(grace); !st) logger::Errorf("{}", st.error().Text());
  });
}

}  // namespace app
