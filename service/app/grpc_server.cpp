// gRPC server start and graceful stop.
#include "service/app/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include "service/http/server.h"

namespace app {

GrpcServer::GrpcServer(GrpcServerOptions options,
                       std::function<void(grpc::ServerBuilder&)> register_services)
    : options_(std::move(options)), register_services_(std::move(register_services)) {}

GrpcServer::~GrpcServer() { Stop(std::chrono::seconds(0)); }

errors::Status GrpcServer::Start() {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  std::string host = options_.host.empty() ? "0.0.0.0" : options_.host;
  std::string address = http::JoinHostPort(host, options_.port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  int limit = static_cast<int>((options_.limit_mib > 0 ? options_.limit_mib : 16) * 1024 * 1024);
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  if (register_services_) register_services_(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return errors::Fail(errors::Error::Newf("listen tcp {}: cannot listen", address));
  }
  return {};
}

void GrpcServer::Stop(std::chrono::seconds grace) {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

}  // namespace app
