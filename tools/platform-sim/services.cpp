// Typed gRPC service implementations that hand every call to the common handler.
#include "services.h"

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace platformsim {
namespace {

// An absent key gives an empty text. The value is a string_ref without a guaranteed terminating
// zero, so it is copied by pointer and size.
std::string FirstMetadata(const grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Handles one call: records it, asks the state, fills the reply.
class Handler {
 public:
  // Holds references only, so the State and the Recorder must outlive the handler.
  Handler(State& state, Recorder& recorder) : state_(state), recorder_(recorder) {}

  // Builds what State::Handle receives and writes the call to the record first, so calls that the
  // state then answers with an error are recorded too.
  CallInfo Info(grpc::ServerContext* ctx, const char* method,
                const google::protobuf::Message& req) const {
    CallInfo call{method, FirstMetadata(ctx, "x-request-project"),
                  FirstMetadata(ctx, "authorization"), MessageJSON(req)};
    // The entry copies the members because `call` is still needed as the return value.
    nlohmann::json entry = {{"method", call.method},
                            {"project", call.project},
                            {"authorization", call.authorization},
                            {"request", call.request}};
    recorder_.Record(std::move(entry));
    return call;
  }

  // Common path of all methods that answer with api::Response. `method` is the name that is
  // recorded and passed to the state.
  grpc::Status Serve(grpc::ServerContext* ctx, const char* method,
                     const google::protobuf::Message& req, api::Response* reply) {
    Outcome o = state_.Handle(Info(ctx, method, req));
    // A non-zero code fails the call itself and leaves the reply unfilled. Errors expressed
    // through status, code and info travel inside a reply whose gRPC status is OK.
    if (o.grpc_code != 0) return {static_cast<grpc::StatusCode>(o.grpc_code), o.grpc_message};
    reply->set_status(o.status);
    reply->set_code(o.code);
    reply->set_info(o.info);
    reply->set_detail(o.detail);
    reply->set_result(o.result);
    reply->set_count(o.count);
    return grpc::Status::OK;
  }

  // Separate from Serve because the engine's reply is another type, from which only the job is
  // filled; recording and error handling are the same.
  grpc::Status Run(grpc::ServerContext* ctx, const engine::RunRequest& req,
                   engine::RunResponse* reply) {
    Outcome o = state_.Handle(Info(ctx, "/engine.EngineService/Run", req));
    if (o.grpc_code != 0) return {static_cast<grpc::StatusCode>(o.grpc_code), o.grpc_message};
    reply->set_job(o.job);
    return grpc::Status::OK;
  }

 private:
  State& state_;
  Recorder& recorder_;
};

// One override per simulated method, each forwarding to the handler under its full name.
#define SIM_METHOD(Name, Req, Path)                                                   \
  grpc::Status Name(grpc::ServerContext* ctx, const Req* req, api::Response* reply) \
      override {                                                                      \
    return h_.Serve(ctx, Path, *req, reply);                                          \
  }

// The service structs here add nothing but their overrides. A method that is not overridden keeps
// the generated base's behaviour and answers UNIMPLEMENTED, without reaching the handler or the
// record.
struct SpmUser final : spm::UserService::Service {
  explicit SpmUser(Handler& h) : h_(h) {}
  SIM_METHOD(GetToken, api::TokenRequest, "/spm.UserService/GetToken")
  Handler& h_;
};

// Takes the same request type as SpmUser's GetToken, so only the path lets the state and the
// record tell the two apart.
struct CoreApp final : core::AppService::Service {
  explicit CoreApp(Handler& h) : h_(h) {}
  SIM_METHOD(GetToken, api::TokenRequest, "/core.AppService/GetToken")
  Handler& h_;
};

struct CoreLog final : core::LogService::Service {
  explicit CoreLog(Handler& h) : h_(h) {}
  SIM_METHOD(Create, api::CreateRequest, "/core.LogService/Create")
  Handler& h_;
};

struct CoreUser final : core::UserService::Service {
  explicit CoreUser(Handler& h) : h_(h) {}
  SIM_METHOD(Query, api::QueryRequest, "/core.UserService/Query")
  SIM_METHOD(Get, api::GetOrDeleteRequest, "/core.UserService/Get")
  Handler& h_;
};

struct CoreSchema final : core::TableSchemaService::Service {
  explicit CoreSchema(Handler& h) : h_(h) {}
  SIM_METHOD(Get, api::GetOrDeleteRequest, "/core.TableSchemaService/Get")
  SIM_METHOD(Query, api::QueryRequest, "/core.TableSchemaService/Query")
  SIM_METHOD(QueryDeviceByDriverAndGroup, core::GetDeviceRequest,
             "/core.TableSchemaService/QueryDeviceByDriverAndGroup")
  Handler& h_;
};

// These methods take request types from core rather than api; Serve accepts them all as a protobuf
// Message.
struct CoreData final : core::TableDataService::Service {
  explicit CoreData(Handler& h) : h_(h) {}
  SIM_METHOD(Get, core::GetOrDeleteDataRequest, "/core.TableDataService/Get")
  SIM_METHOD(Query, core::QueryDataRequest, "/core.TableDataService/Query")
  SIM_METHOD(QueryByTableId, core::QueryDataRequest, "/core.TableDataService/QueryByTableId")
  SIM_METHOD(Update, core::UpdateDataRequest, "/core.TableDataService/Update")
  Handler& h_;
};

struct CoreVariable final : core::SystemVariableService::Service {
  explicit CoreVariable(Handler& h) : h_(h) {}
  SIM_METHOD(Update, api::UpdateRequest, "/core.SystemVariableService/Update")
  Handler& h_;
};

struct FlowFlows final : flow::FlowService::Service {
  explicit FlowFlows(Handler& h) : h_(h) {}
  SIM_METHOD(Query, api::QueryRequest, "/flow.FlowService/Query")
  SIM_METHOD(Update, api::UpdateRequest, "/flow.FlowService/Update")
  SIM_METHOD(Get, api::GetOrDeleteRequest, "/flow.FlowService/Get")
  Handler& h_;
};

// Written out by hand because SIM_METHOD fixes the reply type to api::Response.
struct EngineRun final : engine::EngineService::Service {
  explicit EngineRun(Handler& h) : h_(h) {}
  grpc::Status Run(grpc::ServerContext* ctx, const engine::RunRequest* req,
                   engine::RunResponse* reply) override {
    return h_.Run(ctx, *req, reply);
  }
  Handler& h_;
};

#undef SIM_METHOD

}  // namespace

// Owns the one handler and all service objects, which keeps the generated gRPC headers out of what
// users of Services see.
struct Services::Impl {
  Impl(State& state, Recorder& recorder)
      : handler(state, recorder),
        spm_user(handler),
        core_app(handler),
        core_log(handler),
        core_user(handler),
        core_schema(handler),
        core_data(handler),
        core_variable(handler),
        flows(handler),
        engine(handler) {}
  // Must stay the first member: members are built in order of declaration, and each service below
  // takes a reference to it.
  Handler handler;
  SpmUser spm_user;
  CoreApp core_app;
  CoreLog core_log;
  CoreUser core_user;
  CoreSchema core_schema;
  CoreData core_data;
  CoreVariable core_variable;
  FlowFlows flows;
  EngineRun engine;
};

Services::Services(State& state, Recorder& recorder)
    : impl_(std::make_unique<Impl>(state, recorder)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Services::~Services() = default;

// The builder keeps plain pointers and takes no ownership, so this object must outlive the server;
// main declares it before the server for that reason. Call it before BuildAndStart. A new service
// struct has to be added to this list as well as to Impl, or its methods are not served.
void Services::RegisterAll(grpc::ServerBuilder& builder) {
  for (grpc::Service* s : std::initializer_list<grpc::Service*>{
           &impl_->spm_user, &impl_->core_app, &impl_->core_log, &impl_->core_user,
           &impl_->core_schema, &impl_->core_data, &impl_->core_variable, &impl_->flows,
           &impl_->engine}) {
    builder.RegisterService(s);
  }
}

}  // namespace platformsim
