// DriverProvider: the stream handlers and the unary calls.
#include "internal/grpc/provider.h"

#include "base/executor.h"
#include "errors/codes.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/operation_metrics.h"
#include "internal/bll/road.h"
#include "internal/grpc/driver_stream.h"
#include "internal/grpc/report_payload.h"
#include "logger/logger.h"
#include "service/metrics/registry.h"

namespace provider {

using model::StreamKind;

namespace {

// The Driver's link, kept alive by the Driver's own count.
std::shared_ptr<bll::DriverLink> LinkOf(const std::shared_ptr<bll::Driver>& driver) {
  return std::shared_ptr<bll::DriverLink>(driver, &driver->Link());
}

}  // namespace

DriverProvider::DriverProvider(ProviderDeps deps, std::shared_ptr<grpcmw::UnaryChain> chain)
    : deps_(std::move(deps)), chain_(std::move(chain)) {}

grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>*
DriverProvider::SchemaStream(grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kSchema>(context, LinkOf(deps_.DriverBll));
}

namespace {

// The start stream's decision, taken exactly once: a decision that never ran (its task dropped
// by a stopping executor) refuses the stream, so that the call still ends.
class Admission {
 public:
  explicit Admission(std::function<void(grpc::Status)> decide) : decide_(std::move(decide)) {}
  ~Admission() {
    if (decide_) decide_(grpc::Status(grpc::StatusCode::UNAVAILABLE, "service stopping"));
  }
  void Decide(grpc::Status status) {
    auto decide = std::move(decide_);
    decide_ = nullptr;
    decide(std::move(status));
  }

 private:
  std::function<void(grpc::Status)> decide_;
};

// What the start stream learnt when it was admitted: the instance's group.
struct StartState {
  entity::MetaData meta;
  std::string group;  // written before registration, read after it
};

// Reads the instance the connecting driver runs, bounded by `wait`; its group on success.
errors::Result<std::string> InstanceGroup(bll::DriverInstanceBase& instances,
                                          std::chrono::milliseconds wait,
                                          const entity::MetaData& meta) {
  auto ctx = base::Context::Background().WithTimeout(wait);
  auto instance = instances.Get(ctx, meta.ProjectId, meta.ServiceId);
  if (!instance) return errors::Fail(instance.error());
  if (instance->id.empty()) {
    return errors::Fail(errors::Error::Newf("{} {}", errors::kMsgInstanceNotFound, meta.ServiceId));
  }
  return instance->groupId;
}

// Reloads the group of a start stream on the reload road; `on_end`: the reload after the stream
// ended. The start waits are bounded by AnswerWait, as the reload has no caller.
void PostReload(const std::shared_ptr<bll::Driver>& driver,
                const std::shared_ptr<StartState>& state, bool on_end) {
  auto ctx = base::Context::Background().WithTimeout(driver->Settings().AnswerWait);
  auto logged = [service = state->meta.ServiceId, on_end](errors::Status st) {
    if (st) return;
    if (on_end) {
      logger::Errorf("清空start {} 缓存流后,重载配置错误, {}", service, st.error().Text());
    } else {
      logger::Errorf("start steam conn {},reload数据错误,{}", service, st.error().Text());
    }
  };
  driver->ReloadAsync(ctx, "grpc", state->meta.ProjectId, state->group,
                      bll::TimedReload<errors::Status>(bll::kReloadByStream, std::move(logged)));
}

}  // namespace

// A start stream is admitted only for a known instance; it reloads the instance's group when it
// is registered and again when it ends. A provider without instance rules or admission road
// (bare ones in tests) registers start streams like the others. When the
// admission road is full the stream is refused with RESOURCE_EXHAUSTED; the driver reconnects.
grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* DriverProvider::StartStream(
    grpc::CallbackServerContext* context) {
  const auto& driver = deps_.DriverBll;
  if (!deps_.Instances || !deps_.Admission) {
    return new DriverStream<StreamKind::kStart>(context, LinkOf(driver));
  }
  auto state = std::make_shared<StartState>();
  StreamHooks hooks;
  hooks.admit = [instances = deps_.Instances, wait = driver->Settings().AnswerWait, state,
                 road = deps_.Admission](const entity::MetaData& meta,
                                         std::function<void(grpc::Status)> decide) {
    state->meta = meta;
    auto admission = std::make_shared<Admission>(std::move(decide));
    bool queued = road->TryPost([instances, wait, state, admission] {
      auto group = InstanceGroup(*instances, wait, state->meta);
      if (!group) {
        admission->Decide(
            grpc::Status(grpc::StatusCode::UNKNOWN, "查询实例错误," + group.error().Text()));
        return;
      }
      state->group = std::move(*group);
      admission->Decide(grpc::Status::OK);
    });
    if (!queued) {
      admission->Decide(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                     bll::RoadBusy(road->Name()).Text()));
    }
  };
  hooks.registered = [driver, state] { PostReload(driver, state, false); };
  hooks.ended = [driver, state] { PostReload(driver, state, true); };
  return new DriverStream<StreamKind::kStart>(context, LinkOf(driver), std::move(hooks));
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::RunStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kRun>(context, LinkOf(deps_.DriverBll));
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverProvider::WriteTagStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kWriteTag>(context, LinkOf(deps_.DriverBll));
}

grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>*
DriverProvider::BatchRunStream(grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kBatchRun>(context, LinkOf(deps_.DriverBll));
}

grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DriverProvider::DebugStream(
    grpc::CallbackServerContext* context) {
  return new DriverStream<StreamKind::kDebug>(context, LinkOf(deps_.DriverBll));
}

grpc::Status DriverProvider::HealthCheck(grpc::ServerContext* context,
                                         const driver::HealthCheckRequest* request,
                                         driver::HealthCheckResponse* response) {
  return chain_->Handle(
      context, "/driver.DriverService/HealthCheck", request, response,
      [this, request, response](const base::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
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

// driver_events_total{outcome}: event reports stored, or refused (undecodable or not stored).
errors::Status CountEvent(errors::Status outcome) {
  static auto& events = metrics::Default().AddCounter(
      "driver_events_total", "Driver event reports, by outcome: stored or refused.", {"outcome"});
  static auto& stored = events.With({"stored"});
  static auto& refused = events.With({"refused"});
  (outcome ? stored : refused).Inc();
  return outcome;
}

}  // namespace

grpc::Status DriverProvider::Event(grpc::ServerContext* context, const driver::Request* request,
                                   driver::Response* response) {
  if (!deps_.EventBll) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(
      context, "/driver.DriverService/Event", request, response,
      [this, request, response](const base::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        auto report = DecodeEvent(request->data());
        if (!report) return CountEvent(errors::Fail(report.error()));
        if (auto s = deps_.EventBll->Handler(ctx, request->project(), *report); !s) {
          return CountEvent(s);
        }
        Acknowledge(response);
        return CountEvent({});
      });
}

grpc::Status DriverProvider::CommandLog(grpc::ServerContext* context,
                                        const driver::Request* request,
                                        driver::Response* response) {
  if (!deps_.InstructLogBll) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  return chain_->Handle(
      context, "/driver.DriverService/CommandLog", request, response,
      [this, request, response](const base::Context& ctx, grpcmw::UnaryCall&) -> errors::Status {
        auto line = DecodeCommandLog(request->data());
        if (!line) return errors::Fail(line.error());
        if (auto s = deps_.InstructLogBll->Handler(ctx, request->project(), *line); !s) return s;
        Acknowledge(response);
        return {};
      });
}

}  // namespace provider
