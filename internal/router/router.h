// Router: the service's HTTP routes below "/driver", and GrpcRouter: the service's gRPC service.
#pragma once

#include <memory>
#include <string>

#include "internal/api/driver.h"
#include "internal/api/driver_event.h"
#include "internal/api/driver_instance.h"
#include "internal/api/driver_instruct.h"
#include "internal/api/driver_instruct_log.h"
#include "internal/grpc/provider.h"
#include "service/app/host.h"

namespace router {

// The handler objects are set by the wiring before the host registers the routes; one left unset
// registers no routes.
class Router : public app::RouteRegistrar {
 public:
  std::string Prefixes() const override { return "/driver"; }
  void Register(http::Engine& engine) override;

  std::shared_ptr<api::DriverAPI> DriverAPI;
  std::shared_ptr<api::DriverInstanceAPI> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstructAPI> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLogAPI> DriverInstructLogAPI;
  std::shared_ptr<api::DriveEventAPI> DriveEventAPI;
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
