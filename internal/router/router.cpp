// Route and service registration.
#include "internal/router/router.h"

#include "driver/driver.grpc.pb.h"

namespace router {

void Router::Register(http::Engine& engine) {
  // The REST operations join here as they are built.
}

void GrpcRouter::Register(grpc::ServerBuilder& builder, std::shared_ptr<grpcmw::UnaryChain> chain) {
  // Until the driver link is wired every method answers UNIMPLEMENTED.
  provider_ = std::make_shared<driver::DriverService::Service>();
  builder.RegisterService(provider_.get());
}

}  // namespace router
