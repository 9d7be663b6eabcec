// Application runner.
#include "service/app/runner.h"

#include <thread>

#include "base/thread_name.h"
#include "logger/logger.h"
#include "service/util/ids.h"

namespace app {
namespace {

// Brings a group of servers up and down as one registered instance. Start launches them in order,
// collects their URLs into instance_ and only then passes that to the registrar, so the record
// holds addresses that already listen. Stop withdraws the same instance_ first and closes the
// servers after. Rollback and shutdown share StopAll. This bound is applied to each registrar call
// separately, because their contexts start from Background.
constexpr std::chrono::seconds kRegisterBound{10};

void StopAll(const std::vector<std::shared_ptr<Transport>>& servers, std::chrono::seconds grace) {
  // At once, so that the grace period is the whole wait rather than one per server.
  std::vector<std::thread> stops;
  for (const auto& server : servers) {
    stops.emplace_back([server, grace] {
      base::NameThisThread("server-stop");
      server->Stop(grace);
    });
  }
  // Every thread must be joined before `stops` goes out of scope: destroying a joinable
  // std::thread terminates the process.
  for (auto& t : stops) t.join();
}

}  // namespace

Runner::Runner(std::string name, std::map<std::string, std::string> metadata,
               std::vector<std::shared_ptr<Transport>> servers,
               std::shared_ptr<Registrar> registrar)
    : servers_(std::move(servers)), registrar_(std::move(registrar)) {
  instance_.id = util::NewUUIDv1();
  instance_.name = std::move(name);
  instance_.metadata = std::move(metadata);
}

errors::Status Runner::Start() {
  std::vector<std::shared_ptr<Transport>> started;
  // Captures `started` by reference, so it stops exactly the servers that are up at the moment of
  // failure, with no grace.
  auto fail = [&](errors::Error err) -> errors::Status {
    StopAll(started, std::chrono::seconds(0));
    return errors::Fail(std::move(err));
  };
  for (const auto& server : servers_) {
    if (auto st = server->Start(); !st) return fail(st.error());
    // Added only after Start succeeded; a server that failed to start is not stopped.
    started.push_back(server);
  }
  // Without this a repeated Start would append the same URLs a second time.
  instance_.endpoints.clear();
  for (const auto& server : servers_) {
    auto url = server->Endpoint();
    if (!url) return fail(url.error());
    instance_.endpoints.push_back(*url);
  }
  if (registrar_) {
    auto ctx = base::Context::Background().WithTimeout(kRegisterBound);
    if (auto st = registrar_->Register(ctx, instance_); !st) {
      // The main record may have been written before an extra one failed.
      auto undo = base::Context::Background().WithTimeout(kRegisterBound);
      (void)registrar_->Deregister(undo, instance_);
      return fail(st.error());
    }
  }
  for (const auto& server : servers_) {
    logger::Infof("{}服务已就绪，监听 {}", server->Kind(), server->ListenAddress());
  }
  return {};
}

errors::Status Runner::Stop(std::chrono::seconds grace) {
  errors::Status deregistered;
  if (registrar_) {
    auto ctx = base::Context::Background().WithTimeout(kRegisterBound);
    deregistered = registrar_->Deregister(ctx, instance_);
  }
  StopAll(servers_, grace);
  return deregistered;
}

}  // namespace app
