// Conn: the connection to one platform service, found by name in the etcd service registry.
// It follows the service's instance records ("<namespace>/<name>/<id>") with a prefix watch, keeps
// the instances that pass the node filter, and load-balances calls over their gRPC addresses
// round robin. The gRPC channel of an address is created the first time a call picks it and is
// dropped when no matching instance has that address any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "errors/error.h"
#include "service/config/app.h"
#include "service/etcd/client.h"
#include "service/etcd/registry_instance.h"

namespace apiclient {

// Whether an instance with `metadata` passes `filter`: every instance passes an empty filter;
// otherwise the instance needs at least one metadata entry and every one of its entries must be
// in the filter with an equal value.
bool MatchNode(const config::TextMap& filter, const config::TextMap& metadata);

// The addresses ("host:port") of an instance's "grpc://" endpoints.
std::vector<std::string> GrpcAddresses(const etcd::ServiceInstance& instance);

// Where the client finds platform services: the etcd client and the registry's namespace.
struct Registry {
  std::shared_ptr<etcd::Client> etcd;
  std::string ns = etcd::kRegistryNamespace;
};

class Conn {
 public:
  // Starts following the instances of `service`. When the registry already holds records of the
  // service, waits (at most `sync_wait`) until the watch has reported them, so that the first
  // call finds them. Fails when the watch cannot be started.
  static errors::Result<std::shared_ptr<Conn>> Dial(
      const Registry& registry, const std::string& service, config::TextMap filter,
      std::chrono::milliseconds sync_wait = std::chrono::seconds(3));
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The channel of the next matching instance, or UNAVAILABLE when none matches.
  std::expected<std::shared_ptr<grpc::Channel>, grpc::Status> Pick();
  // The addresses calls are balanced over now, one per matching instance endpoint.
  std::vector<std::string> Addresses() const;
  const std::string& Service() const { return service_; }

  // Stops following the registry and drops every channel; later picks fail.
  errors::Status Close();

 private:
  Conn(std::string service, config::TextMap filter)
      : service_(std::move(service)), filter_(std::move(filter)) {}

  void OnEvent(const etcd::WatchEvent& event);
  // Recomputes addresses_ from instances_ and drops channels no longer used; mu_ held.
  void Rebuild();

  const std::string service_;
  const config::TextMap filter_;
  mutable std::mutex mu_;  // guards instances_, addresses_, channels_, events_, closed_
  std::condition_variable cv_;
  std::map<std::string, etcd::ServiceInstance> instances_;  // by registry key
  std::vector<std::string> addresses_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // by address
  uint64_t events_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> next_{0};
  std::unique_ptr<etcd::Subscription> watch_;  // set once in Dial, stopped by Close
  std::mutex watch_mu_;                        // guards watch_
};

}  // namespace apiclient
