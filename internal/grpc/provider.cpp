// DriverProvider: the stream handlers and the unary calls.
#include "internal/grpc/provider.h"

#include "internal/grpc/driver_stream.h"
#include "internal/grpc/report_payload.h"
#include "logger/logger.h"

namespace provider {

using model::StreamKind;

DriverProvider::DriverProvider(ProviderDeps deps, std::shared_ptr<grpcmw::UnaryChain> chain)
    : deps_(std::move(deps)), chain_(std::move(chain)) {}

grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>*
DriverProvider::SchemaStream(grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kSchema>(context, deps_.DriverBll);
}

// The driver instance read on connect and the group reloads on connect and close join here.
grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* DriverProvider::StartStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kStart>(context, deps_.DriverBll);
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::RunStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kRun>(context, deps_.DriverBll);
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::WriteTagStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kWriteTag>(context, deps_.DriverBll);
}

grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>*
DriverProvider::BatchRunStream(grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kBatchRun>(context, deps_.DriverBll);
}

grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DriverProvider::DebugStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kDebug>(context, deps_.DriverBll);
}

grpc::Status DriverProvider::HealthCheck(grpc::ServerContext* context,
                                         const driver::HealthCheckRequest* request,
                                         driver::HealthCheckResponse* response) {
  return chain_->Handle(
      context, "/driver.DriverService/HealthCheck", request, response,
      [this, request, response](const util::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        const std::string& id = request->service();
        auto log = logger::WithContext(ctx);
        log.Debugf("收到服务 {} 健康检查心跳", id);
        auto service = deps_.DriverBll->Service().GetServiceById(id);
        if (!service) {
          log.Errorf("健康检查服务 {} 错误 {}", id, service.error().Text());
          response->set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
          auto* err = response->add_errors();
          err->set_code(driver::Error::Health);
          err->set_message(service.error().Text());
          return {};
        }
        response->set_status(driver::HealthCheckResponse::SERVING);
        for (auto& err : deps_.DriverBll->Error().Get(id)) *response->add_errors() = std::move(err);
        return {};
      });
}

namespace {

void Acknowledge(driver::Response* response) {
  response->set_status(true);
  response->set_code(200);
}

}  // namespace

grpc::Status DriverProvider::Event(grpc::ServerContext* context, const driver::Request* request,
                                   driver::Response* response) {
  if (!deps_.EventBll) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(
      context, "/driver.DriverService/Event", request, response,
      [this, request, response](const util::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        auto report = DecodeEvent(request->data());
        if (!report) return errors::Fail(report.error());
        if (auto s = deps_.EventBll->Handler(ctx, request->project(), *report); !s) return s;
        Acknowledge(response);
        return {};
      });
}

grpc::Status DriverProvider::CommandLog(grpc::ServerContext* context,
                                        const driver::Request* request,
                                        driver::Response* response) {
  if (!deps_.InstructLogBll) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(
      context, "/driver.DriverService/CommandLog", request, response,
      [this, request, response](const util::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        auto line = DecodeCommandLog(request->data());
        if (!line) return errors::Fail(line.error());
        if (auto s = deps_.InstructLogBll->Handler(ctx, request->project(), *line); !s) return s;
        Acknowledge(response);
        return {};
      });
}

}  // namespace provider
