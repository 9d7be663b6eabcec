// Route and service registration.
#include "internal/router/router.h"

namespace router {

void Router::Register(http::Engine& engine) {
  // The REST operations join here as they are built.
}

void GrpcRouter::Register(grpc::ServerBuilder& builder, std::shared_ptr<grpcmw::UnaryChain> chain) {
  provider_ = std::make_shared<provider::DriverProvider>(deps_, std::move(chain));
  builder.RegisterService(provider_.get());
}

}  // namespace router
