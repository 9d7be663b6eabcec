// The instance record that a service writes to the etcd registry, its key and its JSON form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "errors/error.h"

namespace etcd {

// The registry's namespace: every instance key begins with it.
inline constexpr const char* kRegistryNamespace = "/microservices";

// One reachable instance of a service.
struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;  // "scheme://host:port"

  bool operator==(const ServiceInstance&) const = default;
};

// "<namespace>/<name>/<id>".
std::string InstanceKey(const std::string& ns, const ServiceInstance& instance);

// {"id":..,"name":..,"version":..,"metadata":{..},"endpoints":[..]} in this key order.
std::string InstanceJSON(const ServiceInstance& instance);
// Reads a record written by any service; null metadata or endpoints read as empty.
errors::Result<ServiceInstance> ParseInstance(const std::string& json);

}  // namespace etcd
