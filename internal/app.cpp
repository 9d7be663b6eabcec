// Init (configuration, logger, wiring, servers) and Run (signals and shutdown).
#include "internal/app.h"

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "internal/bll/driver.h"
#include "internal/config/config.h"
#include "internal/injector.h"
#include "logger/logger.h"
#include "service/app/host.h"
#include "service/grpc/middleware/token.h"
#include "service/http/middleware/middleware.h"

namespace internal {
namespace {

logger::Settings LogSettings(const config::LogSection& s) {
  logger::Settings out;
  out.Level = static_cast<int>(s.Level);
  out.Format = s.Format;
  out.Output = s.Output;
  out.OutputFile = s.OutputFile;
  out.MaxAge = static_cast<int>(s.MaxAge);
  out.RotationTime = static_cast<int>(s.RotationTime);
  out.RotationSize = s.RotationSize;
  out.RotationCount = static_cast<unsigned>(s.RotationCount);
  out.EnableHook = s.EnableHook;
  out.HookLevels = s.HookLevels;
  out.Hook = s.Hook;
  out.HookMaxThread = static_cast<int>(s.HookMaxThread);
  out.HookMaxBuffer = static_cast<int>(s.HookMaxBuffer);
  return out;
}

// The calls of driver processes, which carry no platform token.
const std::vector<std::string> kDriverMethods{
    "/driver.DriverService/HealthCheck",    "/driver.DriverService/Event",
    "/driver.DriverService/CommandLog",     "/driver.DriverService/UpdateTableData",
    "/driver.DriverService/SchemaStream",   "/driver.DriverService/StartStream",
    "/driver.DriverService/RunStream",      "/driver.DriverService/WriteTagStream",
    "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream",
};

// BlockStopSignals and Run both take their set from here. sigwait needs its signals blocked
// beforehand, so a signal added to this list is blocked and waited for together.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Gives the text for the log line in Run. The default branch covers signals outside StopSignals,
// which Run does not wait for.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return strsignal(sig);
  }
}

// A write to a peer that has gone (a Redis connection its server closed, a client that hung up)
// must come back to its caller as EPIPE, not end the process: hiredis writes with plain write().
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}
Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

// Each step relies on the ones before it: the configuration feeds the logger settings, the
// injector supplies the routers and the authenticator, and only then are the servers started.
errors::Result<util::Cleanup> Init(const base::Context& ctx, const std::vector<Option>& options) {
  Options opts;
  // Options run in the order given, so when two set the same field the later one wins.
  for (const auto& set : options) set(opts);

  config::MustLoad(opts.ConfigFile);
  config::PrintWithJSON();
  const auto& cfg = config::C();
  // The minimum is taken in 64 bits before narrowing to int, so a configured 5000000000 becomes
  // 100000 instead of being cut to an unrelated value.
  base::SetJSONMaxDepth(static_cast<int>(std::min<int64_t>(cfg.Limits.JSONMaxDepth, 100000)));
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", cfg.App.RunMode,
                                 opts.Version, ::getpid());

  auto logger_cleanup = logger::NewLogger(LogSettings(cfg.App.Log));
  if (!logger_cleanup) return errors::Fail(logger_cleanup.error());

  auto built = BuildInjector();
  if (!built) return errors::Fail(built.error());
  // These names refer into `built`, which ends with this function; whatever must outlive Init has
  // to be copied, as the lambdas below do.
  auto& [inj, inj_cleanup] = *built;

  const std::string& root = cfg.App.Root.UserName;
  // With the project check the documentation stays open to callers without token.
  httpmw::TokenOptions token_options{cfg.App.JWTAuth.CheckProject,
                                     {inj.HttpRouter->Prefixes() + "/swagger"}};
  app::HttpHandOver http{inj.HttpRouter,
                         {httpmw::TokenMiddleware(inj.Auth, root, {}, token_options)}};
  // The methods in kDriverMethods skip the token check; a new call made by driver processes must
  // be added to that list or it will be asked for a token.
  app::GrpcHandOver grpc{
      inj.GrpcRouter,
      {grpcmw::TokenMiddleware(inj.Auth, root, {grpcmw::AllowOperationSkipper(kDriverMethods)})},
      [driver = inj.DriverBll](std::chrono::steady_clock::time_point until) {
        // Takes the deadline as a steady-clock time point, so changes to the wall clock do not
        // shift it.
        if (driver) driver->Link().EndStreamsOnceIdle(until);
      }};
  auto app_cleanup = app::InitApp(inj.Client, http, grpc, cfg.App, inj.Roads.HTTP);
  if (!app_cleanup) {
    // Nothing listens and nothing is registered: release the components before main reports.
    inj_cleanup();
    return errors::Fail(app_cleanup.error());
  }

  // The order matters: the servers stop before the components their handlers use are released, and
  // the logger goes last so that the earlier steps can still log.
  return util::Cleanup(
      [app_cleanup = *app_cleanup, inj_cleanup = inj_cleanup, logger_cleanup = *logger_cleanup] {
        app_cleanup();
        inj_cleanup();
        logger_cleanup();
      });
}

int StartFailureStatus(const errors::Error& err) { return app::IsServeFailure(err) ? 1 : 0; }

void BlockStopSignals() {
  sigset_t set = StopSignals();
  // The mask belongs to the calling thread and is inherited by threads created later. A thread
  // that left these signals unblocked could receive one and end the process by its default action,
  // bypassing the clean-up.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errors::Error Run(const base::Context& ctx,
                  const std::function<errors::Result<util::Cleanup>()>& init) {
  IgnoreBrokenPipes();
  // Must stay ahead of init, which starts threads. A stop signal arriving during start-up remains
  // pending and is picked up by the first sigwait.
  BlockStopSignals();
  auto cleanup = init();
  if (!cleanup) return cleanup.error();

  sigset_t set = StopSignals();
  int status = 0;
  for (;;) {
    int sig = 0;
    // sigwait returns an error number on failure and leaves no usable signal, so the wait is
    // simply repeated.
    if (sigwait(&set, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGHUP) continue;
    status = (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) ? 0 : 1;
    break;
  }
  (*cleanup)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Ends the process without running static destructors or atexit handlers, so anything that must
  // happen at shutdown belongs in the clean-up.
  std::_Exit(status);
}

}  // namespace internal
