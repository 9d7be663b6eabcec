// Application runner.
#include "service/app/runner.h"

#include <thread>

#include "service/util/ids.h"

namespace app {
namespace {
constexpr std::chrono::seconds kRegisterBound{10};
constexpr std::chrono::seconds kStopGrace{10};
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
  for (const auto& server : servers_) {
    if (auto st = server->Start(); !st) return st;
  }
  instance_.endpoints.clear();
  for (const auto& server : servers_) {
    auto url = server->Endpoint();
    if (!url) return errors::Fail(url.error());
    instance_.endpoints.push_back(*url);
  }
  if (!registrar_) return {};
  auto ctx = util::Context::Background().WithTimeout(kRegisterBound);
  return registrar_->Register(ctx, instance_);
}

errors::Status Runner::Stop() {
  if (registrar_) {
    auto ctx = util::Context::Background().WithTimeout(kRegisterBound);
    if (auto st = registrar_->Deregister(ctx, instance_); !st) return st;
  }
  // The servers finish their calls in flight in the background; the process does not wait.
  std::thread([servers = servers_] {
    for (const auto& server : servers) server->Stop(kStopGrace);
  }).detach();
  return {};
}

}  // namespace app
