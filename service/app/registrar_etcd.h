// EtcdRegistry: writes instance records to etcd under leases and keeps them there. Each
// registration has a keeper that renews its lease; when renewal stops while the process runs
// (the lease expired, etcd was unreachable), the keeper writes the record again under a new
// lease, retrying with a randomised exponential back-off until it succeeds or is stopped.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "service/etcd/client.h"
#include "service/etcd/registry_instance.h"

namespace app {

// The registry's instance record, as the registrar writes it.
using etcd::InstanceJSON;
using etcd::InstanceKey;
using etcd::kRegistryNamespace;
using etcd::ParseInstance;
using etcd::ServiceInstance;

struct RegistryOptions {
  std::string Namespace = kRegistryNamespace;
  std::chrono::seconds TTL{15};  // lease of every record
  // Attempts to restore a lost registration; 0 retries without limit.
  int MaxRetry = 0;
  // Bound of one restore attempt (lease, write, renewal).
  std::chrono::milliseconds AttemptTimeout{3000};
  // Back-off after the n-th failed attempt: a random one of 1, 2, 4, ... 2^min(n, this) seconds.
  int MaxBackoffExponent = 6;
  // Unit of the back-off (one second in service; shorter in tests).
  std::chrono::milliseconds BackoffUnit{1000};
};

class EtcdRegistry {
 public:
  EtcdRegistry(std::shared_ptr<etcd::Client> client, RegistryOptions options = {});
  // Stops renewing every registration (their records expire with their leases).
  ~EtcdRegistry();
  EtcdRegistry(const EtcdRegistry&) = delete;
  EtcdRegistry& operator=(const EtcdRegistry&) = delete;

  // Writes the instance record under a new lease and keeps it alive. Registering the same
  // instance again replaces its keeper.
  errors::Status Register(const base::Context& ctx, const ServiceInstance& instance);
  // Stops renewing every registration made through this registry, then deletes this instance's
  // key. (Renewal stops first so that no restore attempt can write the key back.)
  errors::Status Deregister(const base::Context& ctx, const ServiceInstance& instance);

  std::string Key(const ServiceInstance& instance) const {
    return InstanceKey(options_.Namespace, instance);
  }

 private:
  class Keeper;

  const std::shared_ptr<etcd::Client> client_;
  const RegistryOptions options_;
  std::mutex mu_;                                           // guards keepers_
  std::map<std::string, std::shared_ptr<Keeper>> keepers_;  // by key
};

}  // namespace app
