// Router: the service's HTTP routes below "/driver", and GrpcRouter: the service's gRPC service.
#pragma once

#include <memory>
#include <string>

#include "internal/grpc/provider.h"
#include "service/app/host.h"

namespace router {

class Router : public app::RouteRegistrar {
 public:
  std::string Prefixes() const override { return "/driver"; }
  void Register(http::Engine& engine) override;
};

// Registers `DriverProvider` as the implementation of driver.DriverService.
class GrpcRouter : public app::GrpcRegistrar {
 public:
  explicit GrpcRouter(provider::ProviderDeps deps) : deps_(std::move(deps)) {}
  void Register(grpc::ServerBuilder& builder, std::shared_ptr<grpcmw::UnaryChain> chain) override;

 private:
  provider::ProviderDeps deps_;
  std::shared_ptr<provider::DriverProvider> provider_;
};

}  // namespace router
