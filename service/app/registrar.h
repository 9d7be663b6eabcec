// Registrar: registers the service in the etcd registry once its servers run. Besides the main
// instance (the addresses the servers detected for themselves) it writes one extra instance per
// configured `Endpoints` entry with a host, with the same ports on that host, so that other
// services can also reach this one under addresses it cannot detect (NAT, proxies).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/app/registrar_etcd.h"
#include "service/app/registrar_url.h"
#include "service/config/app.h"

namespace app {

// The ports of the main instance: of its last "http"/"https" URL and of its last "grpc" URL;
// empty when there is none. A URL that cannot be read fails.
struct ServicePorts {
  std::string http;
  std::string grpc;
};
errors::Result<ServicePorts> FindPorts(const std::vector<std::string>& endpoints);

// The extra instance for one `Endpoints` entry: a new random id, the main instance's name and
// version, the entry's metadata, an http URL (when an HTTP port was found) and a grpc URL (when a
// gRPC port was found) on the entry's host.
ServiceInstance ExtraInstance(const ServiceInstance& main, const ServicePorts& ports,
                              const config::EndpointSection& entry);

class Registrar {
 public:
  Registrar(std::shared_ptr<EtcdRegistry> registrar, std::vector<config::EndpointSection> endpoints)
      : registrar_(std::move(registrar)), endpoints_(std::move(endpoints)) {}

  // Registers the main instance, then one extra instance per entry with a non-empty host, in
  // order. The first failure is returned; later entries are not registered then.
  errors::Status Register(const base::Context& ctx, const ServiceInstance& instance);
  // Deletes the main instance's key and stops every renewal; the extra records expire with
  // their leases.
  errors::Status Deregister(const base::Context& ctx, const ServiceInstance& instance);

 private:
  std::shared_ptr<EtcdRegistry> registrar_;
  std::vector<config::EndpointSection> endpoints_;
};

}  // namespace app
