// Registrar: the main instance and the extra instances of the `Endpoints` entries.
#include "service/app/registrar.h"

#include "service/util/ids.h"

namespace app {

// Publishes a service under its own addresses and under the configured extra hosts. Register
// writes the main record first, then FindPorts reads the ports back from that instance's URLs and
// ExtraInstance joins them with each entry's host. All records go through the one EtcdRegistry,
// which is why Deregister needs only the main instance: the registry stops renewal for everything
// registered through it.
errors::Result<ServicePorts> FindPorts(const std::vector<std::string>& endpoints) {
  ServicePorts ports;
  for (const auto& e : endpoints) {
    auto url = ParseURL(e);
    if (!url) return errors::Fail(url.error());
    if (url->scheme == "http" || url->scheme == "https") ports.http = url->port;
    if (url->scheme == "grpc") ports.grpc = url->port;
  }
  return ports;
}

ServiceInstance ExtraInstance(const ServiceInstance& main, const ServicePorts& ports,
                              const config::EndpointSection& entry) {
  ServiceInstance extra;
  // A new id on each call, so two entries with the same host still give distinct instances.
  extra.id = util::NewUUID();
  extra.name = main.name;
  extra.version = main.version;
  extra.metadata = entry.Metadata;
  if (!ports.http.empty()) extra.endpoints.push_back(EndpointURL("http", entry.Host, ports.http));
  if (!ports.grpc.empty()) extra.endpoints.push_back(EndpointURL("grpc", entry.Host, ports.grpc));
  return extra;
}

errors::Status Registrar::Register(const base::Context& ctx, const ServiceInstance& instance) {
  if (auto st = registrar_->Register(ctx, instance); !st) return st;
  auto ports = FindPorts(instance.endpoints);
  if (!ports) return errors::Fail(ports.error());
  for (const auto& entry : endpoints_) {
    if (entry.Host.empty()) continue;
    if (auto st = registrar_->Register(ctx, ExtraInstance(instance, *ports, entry)); !st) {
      return st;
    }
  }
  return {};
}

errors::Status Registrar::Deregister(const base::Context& ctx, const ServiceInstance& instance) {
  return registrar_->Deregister(ctx, instance);
}

}  // namespace app
