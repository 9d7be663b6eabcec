// Discovery of a platform service through the etcd registry, node filtering and round-robin
// choice of the instance that serves a call.
#include "apiclient/conn.h"

#include <algorithm>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "apiclient/describe.h"
#include "logger/logger.h"

namespace apiclient {

// Turns registry watch events into the list of addresses that calls are spread over. Dial starts
// the watch, whose callback feeds OnEvent; that updates the instance map and has Rebuild derive
// the address list and prune channels. This state is shared under mu_, which Pick and Addresses
// take as well. Pick creates channels on demand, so a registry change alone opens none. Close ends
// the watch before it sets closed_, which turns away later events and picks.
bool MatchNode(const config::TextMap& filter, const config::TextMap& metadata) {
  if (filter.empty()) return true;
  if (metadata.empty()) return false;
  // The loop runs over the instance's entries, so filter keys the instance lacks do not matter:
  // the filter {env:a, zone:1} accepts {env:a} but refuses {env:a, gpu:1}.
  for (const auto& [key, value] : metadata) {
    auto it = filter.find(key);
    if (it == filter.end() || it->second != value) return false;
  }
  return true;
}

std::vector<std::string> GrpcAddresses(const etcd::ServiceInstance& instance) {
  constexpr std::string_view kScheme = "grpc://";
  std::vector<std::string> out;
  for (const auto& endpoint : instance.endpoints) {
    if (!endpoint.starts_with(kScheme)) continue;
    std::string address = endpoint.substr(kScheme.size());
    // A path after the address is cut: "host:9000/x" becomes "host:9000", while "/x" becomes empty
    // and is skipped below.
    if (auto slash = address.find('/'); slash != std::string::npos) address.resize(slash);
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

errors::Result<std::shared_ptr<Conn>> Conn::Dial(const Registry& registry,
                                                 const std::string& service,
                                                 config::TextMap filter,
                                                 std::chrono::milliseconds sync_wait) {
  if (!registry.etcd) return errors::Fail(errors::Error::New("no etcd client"));
  std::shared_ptr<Conn> conn(new Conn(service, std::move(filter)));
  std::string prefix = registry.ns + "/" + service + "/";
  // The Conn owns the subscription, so a callback holding a shared_ptr would form a cycle and the
  // destructor would not run.
  std::weak_ptr<Conn> weak = conn;
  auto watch = registry.etcd->WatchPrefix(prefix, [weak](const etcd::WatchEvent& event) {
    if (auto self = weak.lock()) self->OnEvent(event);
  });
  if (!watch) return errors::Fail(watch.error());
  {
    std::lock_guard lock(conn->watch_mu_);
    conn->watch_ = std::move(*watch);
  }
  // The watch reports the existing records from its own thread; wait for the first of them so
  // that a call made right after construction does not find the service empty.
  auto ctx = base::Context::Background().WithTimeout(sync_wait);
  // A failed read does not fail Dial; it only skips the wait. sync_wait applies to the read and to
  // the wait separately, so with 3 s the two may take about 6 s together.
  auto existing = registry.etcd->GetPrefix(ctx, prefix);
  if (existing && !existing->empty()) {
    std::unique_lock lock(conn->mu_);
    // A timeout is not an error either: the Conn is returned and fills up as events arrive.
    conn->cv_.wait_for(lock, sync_wait, [&] { return conn->events_ > 0; });
  }
  return conn;
}

Conn::~Conn() { (void)Close(); }

void Conn::OnEvent(const etcd::WatchEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ++events_;
  if (event.type == etcd::WatchEvent::Type::kDelete) {
    instances_.erase(event.key);
  } else if (auto instance = etcd::ParseInstance(event.value)) {
    instances_[event.key] = std::move(*instance);
  } else {
    logger::Warnf("grpc client ignores registry record {}: {}", event.key,
                  instance.error().Text());
    // The record's earlier version is dropped too, so calls stop going to an instance whose
    // current record cannot be read.
    instances_.erase(event.key);
  }
  Rebuild();
  cv_.notify_all();
}

void Conn::Rebuild() {
  logger::Infof("grpc client context: {} metadata {}", service_, GoMap(filter_));
  std::vector<std::string> addresses;
  for (const auto& [key, instance] : instances_) {
    for (const auto& address : GrpcAddresses(instance)) {
      logger::Infof("grpc client metadata nodes, Scheme: grpc, Metadata: {}, Address: {}",
                    GoMap(instance.metadata), address);
    }
    if (!MatchNode(filter_, instance.metadata)) continue;
    for (auto& address : GrpcAddresses(instance)) addresses.push_back(std::move(address));
  }
  addresses_ = std::move(addresses);
  for (auto it = channels_.begin(); it != channels_.end();) {
    bool used = std::find(addresses_.begin(), addresses_.end(), it->first) != addresses_.end();
    // Erasing drops only the map's reference; a caller that already got the channel from Pick
    // keeps it alive until its call ends.
    it = used ? std::next(it) : channels_.erase(it);
  }
}

std::expected<std::shared_ptr<grpc::Channel>, grpc::Status> Conn::Pick() {
  std::lock_guard lock(mu_);
  if (closed_) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "grpc: the client connection is closing"));
  }
  if (addresses_.empty()) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                        "no instance of service " + service_ + " is available"));
  }
  // The counter only grows and is reduced at each use, so the list may change size between picks:
  // count 7 over 3 addresses gives index 1. The empty check above must come first, as a modulo by
  // zero is undefined.
  const std::string& address = addresses_[next_++ % addresses_.size()];
  auto& channel = channels_[address];
  if (!channel) {
    grpc::ChannelArguments args;
    // Each address gets a channel of its own even when another Conn dials the same one.
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  return channel;
}

std::vector<std::string> Conn::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

errors::Status Conn::Close() {
  std::unique_ptr<etcd::Subscription> watch;
  {
    std::lock_guard lock(watch_mu_);
    // Moving the subscription out makes a second Close, such as the destructor's, find nothing to
    // stop.
    watch = std::move(watch_);
  }
  // Stopping waits for a callback in progress, which takes mu_: never stop while holding it.
  if (watch) watch->Stop();
  std::lock_guard lock(mu_);
  closed_ = true;
  addresses_.clear();
  channels_.clear();
  return {};
}

}  // namespace apiclient
