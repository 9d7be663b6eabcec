// DriverProvider: the unary calls that change devices. UpdateTableData carries a driver's change
// of a device record to the platform; ChangeCommand and BatchCommand let other platform services
// issue a command or a batch run through this service.
//
// ChangeCommand and BatchCommand use the waiting forms of Run and BatchRun. Their calls pass the
// unary chain (token check, recovery, error translation), which runs a handler to its end on the
// calling thread; moving just these two methods to gRPC's callback API would need an
// asynchronous chain beside the synchronous one for two methods that platform services call
// rarely. A waiting call holds one sync-server thread, which gRPC adds on demand, and its wait is
// bounded by the call's deadline (the client's, else the server's gRPC Timeout), so a silent
// driver holds a thread for that long at most and never the REST workers.
#include "apiclient/client.h"
#include "base/json.h"
#include "internal/bll/operation_metrics.h"
#include "internal/grpc/provider.h"
#include "internal/model/entity/documents.h"
#include "service/grpc/middleware/metadata.h"

namespace provider {
namespace {

constexpr char kServiceRequest[] = "service";

std::unexpected<errors::Error> Refuse(const char* text) {
  return errors::Fail(errors::Error::New(text));
}

// Who issues a command over gRPC: the project of `x-request-project` and the user its token
// names. The token middleware has already refused calls without a token or with a token of
// another project; this also covers an exchanged "spm" token, which may come without project,
// and names the user, which the middleware does not hand on.
errors::Result<bll::Caller> ServiceCaller(const auth::Auther& auther, const base::Context& ctx,
                                          const grpcmw::UnaryCall& call) {
  auto metadata = grpcmw::IncomingMetadata(ctx, call);
  if (!metadata) return Refuse("无法获取元数据");
  std::string token = grpcmw::FirstValue(*metadata, "authorization");
  std::string project = grpcmw::FirstValue(*metadata, "x-request-project");
  if (token.empty()) return Refuse("无Token认证信息");
  auto owner = auther.ParseUserID(ctx, token);
  if (!owner) return errors::Fail(owner.error());
  if (project.empty()) return Refuse("无项目信息");
  return bll::Caller{kServiceRequest, "", std::move(project), std::move(owner->user_id)};
}

// `data` decoded as the record T (Command, BatchRunConfig).
template <typename T>
errors::Result<T> DecodeRequest(const std::string& data) {
  auto doc = base::ParseJSON(data);
  auto record = doc ? T::FromJSON(*doc) : errors::Result<T>(std::unexpected(doc.error()));
  if (!record) {
    return errors::Fail(errors::Error::Newf("unmarshal req data err,{}", record.error().Text()));
  }
  return record;
}

// The success answer with `result` as JSON text.
errors::Status Answer(const nlohmann::json& result, api::Response* response) {
  std::string text;
  try {
    text = base::WriteJSON(result);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("marshal run result err,{}", e.what()));
  }
  response->set_status(true);
  response->set_code(200);
  response->set_result(std::move(text));
  return {};
}

}  // namespace

grpc::Status DriverProvider::UpdateTableData(grpc::ServerContext* context,
                                             const driver::Request* request,
                                             driver::Response* response) {
  if (!deps_.API) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(
      context, "/driver.DriverService/UpdateTableData", request, response,
      [this, request, response](const base::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        auto doc = base::ParseJSON(request->data());
        if (!doc) return errors::Fail(doc.error());
        auto change = entity::DriverTableData::FromJSON(*doc);
        if (!change) return errors::Fail(change.error());
        nlohmann::json updated;
        auto st = deps_.API->UpdateTableData(
            ctx, request->project(), change->table, change->id, change->data, &updated);
        if (!st) return st;
        std::string text;
        try {
          text = base::WriteJSON(updated);
        } catch (const std::exception& e) {
          return errors::Fail(errors::Error::New(e.what()));
        }
        response->set_status(true);
        response->set_code(200);
        response->set_result(std::move(text));
        return {};
      });
}

grpc::Status DriverProvider::ChangeCommand(grpc::ServerContext* context,
                                           const api::UpdateRequest* request,
                                           api::Response* response) {
  if (!deps_.Auth) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(context, "/driver.DriverService/ChangeCommand", request, response,
                        [this, request, response](const base::Context& ctx,
                                                  grpcmw::UnaryCall& call) -> errors::Status {
                          auto caller = ServiceCaller(*deps_.Auth, ctx, call);
                          if (!caller) return errors::Fail(caller.error());
                          auto cmd = DecodeRequest<entity::Command>(request->data());
                          if (!cmd) return errors::Fail(cmd.error());
                          auto started = std::chrono::steady_clock::now();
                          auto result = deps_.DriverBll->Run(ctx, *caller, *cmd);
                          bll::ObserveOperation(bll::kOpCommand, result.has_value(), started);
                          if (!result) return errors::Fail(result.error());
                          return Answer(*result, response);
                        });
}

grpc::Status DriverProvider::BatchCommand(grpc::ServerContext* context,
                                          const api::CreateRequest* request,
                                          api::Response* response) {
  if (!deps_.Auth) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(context, "/driver.DriverService/BatchCommand", request, response,
                        [this, request, response](const base::Context& ctx,
                                                  grpcmw::UnaryCall& call) -> errors::Status {
                          auto caller = ServiceCaller(*deps_.Auth, ctx, call);
                          if (!caller) return errors::Fail(caller.error());
                          auto config = DecodeRequest<entity::BatchRunConfig>(request->data());
                          if (!config) return errors::Fail(config.error());
                          auto started = std::chrono::steady_clock::now();
                          auto id = deps_.DriverBll->BatchRun(ctx, *caller, *config);
                          bll::ObserveOperation(bll::kOpBatchRun, id.has_value(), started);
                          if (!id) return errors::Fail(id.error());
                          return Answer(nlohmann::json(*id), response);
                        });
}

}  // namespace provider
