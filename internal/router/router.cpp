// Route and service registration.
#include "internal/router/router.h"

namespace router {

void Router::Register(http::Engine& engine) {
  // The driver operations under /driver/driver and /driver/installInfo.
  if (DriverAPI) DriverAPI->Register(engine);
  // The record collections: six routes each under their base path.
  if (DriverInstanceAPI) DriverInstanceAPI->Register(engine, api::DriverInstanceAPI::kBase);
  if (DriverInstructAPI) DriverInstructAPI->Register(engine, api::DriverInstructAPI::kBase);
  if (DriverInstructLogAPI) {
    DriverInstructLogAPI->Register(engine, api::DriverInstructLogAPI::kBase);
  }
  if (DriveEventAPI) DriveEventAPI->Register(engine, api::DriveEventAPI::kBase);
}

void GrpcRouter::Register(grpc::ServerBuilder& builder, std::shared_ptr<grpcmw::UnaryChain> chain) {
  provider_ = std::make_shared<provider::DriverProvider>(deps_, std::move(chain));
  builder.RegisterService(provider_.get());
}

}  // namespace router
