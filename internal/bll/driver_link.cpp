// The driver link's call: send a request on a driver stream and take its answer.
//
// Why no thread waits: a request to a driver may take as long as the driver likes (up to the
// caller's deadline, 60 s by default). Holding a thread per waiting request would let a handful of
// silent drivers use up every worker of the service and stall unrelated requests, and would cap
// the command rate at threads / answer time. So a request parks a reply in the pending table with
// a callback; the stream reader that receives the answer, a timer at the deadline, or the
// caller's cancellation ends it, and the rest of the operation is posted to the command road. The
// waiting form (starts and tests) waits on a promise that the same callback fulfils inline, so it
// never needs a free worker to end.
#include "internal/bll/driver_link.h"

#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/deadlines.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_grpc.h"
#include "service/util/ids.h"

namespace bll {
namespace {

using model::StreamKind;

// Why an exchange produced no answer; each call turns this into its own error.
struct ExchangeFailure {
  enum Kind { kNoStream, kSend, kTimeout } kind;
  std::string text;  // the transport's text for kSend
};

// The JSON document of an answer: `data` for debug answers, `message` for the others.
std::string* MutablePayload(driver::Debug& answer) { return answer.mutable_data(); }
template <typename In>
std::string* MutablePayload(In& answer) {
  return answer.mutable_message();
}

using Payload = std::expected<std::string, ExchangeFailure>;
using PayloadDone = std::function<void(Payload)>;

// What ends a wait besides the answer: its deadline and the context's cancellation. Both only
// expire the reply; whichever ends it first wins, the others find it ended.
struct WaitBounds {
  // The wait's own context, kept alive: a derived context hears its parent's cancellation only
  // while it exists.
  base::Context ctx;
  base::Deadlines* deadlines = nullptr;
  std::optional<base::Deadlines::Handle> deadline;
  std::optional<std::stop_callback<std::function<void()>>> cancel;

  // Called once the reply has ended.
  void Release() {
    if (deadline) deadlines->Remove(*deadline);
  }
};

template <typename R>
std::shared_ptr<WaitBounds> Bound(const base::Context& ctx, base::Deadlines& deadlines,
                                  const std::shared_ptr<model::Reply<R>>& reply) {
  auto bounds = std::make_shared<WaitBounds>();
  bounds->ctx = ctx;
  bounds->deadlines = &deadlines;
  std::weak_ptr<model::Reply<R>> weak = reply;
  auto expire = [weak] {
    if (auto r = weak.lock()) r->Expire();
  };
  if (auto when = ctx.Deadline()) bounds->deadline = deadlines.Add(*when, expire);
  bounds->cancel.emplace(ctx.StopToken(), std::function<void()>(expire));
  return bounds;
}

// Sends `request` on the stream of kind K of `service` under a fresh request id and hands the
// answer's JSON payload to `done` when the answer arrives, `ctx` ends (its deadline through
// `deadlines`) or the stream ends. No thread waits meanwhile: `done` runs on the thread that
// ends the wait (the stream reader, the deadline thread, a canceller, or this one when the request
// could not be sent), so it must not block. The pending entry is removed before `done` runs.
template <StreamKind K>
void Exchange(const base::Context& ctx, std::shared_ptr<model::Service> service,
              model::OutOf<K> request, base::Deadlines& deadlines, PayloadDone done) {
  using Ended = typename model::Reply<model::InOf<K>>::Ended;
  auto stream = service->template GetStreamServer<K>();
  if (!stream) return done(std::unexpected(ExchangeFailure{ExchangeFailure::kNoStream, ""}));
  std::string id = util::NewUUID();
  auto reply = service->template GetRequest<K>().Add(id, stream.get());
  auto bounds = Bound(ctx, deadlines, reply);
  request.set_request(id);
  if (auto sent = stream->Send(std::move(request)); !sent) reply->Close(sent.error().Text());
  reply->OnEnd([service, id, reply, bounds, done = std::move(done)](Ended ended) {
    bounds->Release();
    service->template GetRequest<K>().Delete(id);
    if (ended == Ended::kResult) {
      auto answer = reply->Take();
      return done(std::move(*MutablePayload(answer)));
    }
    if (ended == Ended::kClosed) {
      return done(std::unexpected(ExchangeFailure{ExchangeFailure::kSend, reply->Reason()}));
    }
    done(std::unexpected(ExchangeFailure{ExchangeFailure::kTimeout, ""}));
  });
}

// Runs `fn` on `where`, or at once when `where` is null.
void On(base::Executor* where, std::function<void()> fn) {
  if (where) return where->Post(std::move(fn));
  fn();
}

errors::Error Coded400(int64_t code, const std::string& text) {
  return errors::WrapResponseWithField(errors::Error::New(text), 400, "", code,
                                       nlohmann::json::object(), text);
}

// The coded errors of start, run, tag write, batch run and debug.
errors::Error CodedFailure(const ExchangeFailure& f) {
  switch (f.kind) {
    case ExchangeFailure::kNoStream:
      return errors::New400Response(errors::kCodeDriverServiceEmpty,
                                    errors::kMsgDriverServiceEmpty);
    case ExchangeFailure::kSend:
      return Coded400(errors::kCodeDriverSend, f.text);
    case ExchangeFailure::kTimeout:
      break;
  }
  return errors::New400Response(errors::kCodeDriverTimeout, errors::kMsgDriverTimeout);
}

// The answer's envelope turned into its `result`, with the coded errors.
errors::Result<nlohmann::json> Coded(Payload payload) {
  if (!payload) return errors::Fail(CodedFailure(payload.error()));
  auto envelope = DecodeGrpcResult(*payload);
  if (!envelope) return errors::Fail(Coded400(errors::kCodeDriverDecode, envelope.error()));
  if (envelope->Code != kGrpcResultOK) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverAnswerError, envelope->Error));
  }
  return std::move(envelope->Result);
}

// The plain errors of a schema request.
errors::Result<std::string> SchemaText(Payload payload) {
  if (!payload) {
    switch (payload.error().kind) {
      case ExchangeFailure::kNoStream:
        return errors::Fail(errors::Error::New("服务为空"));
      case ExchangeFailure::kSend:
        return errors::Fail(errors::Error::Newf("请求错误, {}", payload.error().text));
      case ExchangeFailure::kTimeout:
        return errors::Fail(errors::Error::New("请求超时"));
    }
  }
  auto envelope = DecodeGrpcResult(*payload);
  if (!envelope) return errors::Fail(errors::Error::Newf("序列化返回值错误, {}", envelope.error()));
  if (envelope->Code != kGrpcResultOK) return errors::Fail(errors::Error::New(envelope->Error));
  if (!envelope->Result.is_string())
    return errors::Fail(errors::Error::New("返回数据格式非字符串"));
  return envelope->Result.get<std::string>();
}

// The outcome of a payload as a call of kind K hands it over.
template <StreamKind K>
errors::Result<AnswerOf<K>> Decoded(Payload payload) {
  if constexpr (K == StreamKind::kSchema) {
    return SchemaText(std::move(payload));
  } else {
    return Coded(std::move(payload));
  }
}

}  // namespace

driver::RunRequest RunMessage(const std::string& table_id, const std::string& id,
                              const std::string& serial_no, std::string command) {
  driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return request;
}

driver::BatchRunRequest BatchRunMessage(const std::string& table_id,
                                        const std::vector<std::string>& ids,
                                        const std::string& serial_no, std::string command) {
  driver::BatchRunRequest request;
  request.set_tableid(table_id);
  for (const auto& id : ids) request.add_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return request;
}

driver::StartRequest StartMessage(std::string config) {
  driver::StartRequest request;
  request.set_config(std::move(config));
  return request;
}

driver::Debug DebugMessage(std::string data) {
  driver::Debug request;
  request.set_data(std::move(data));
  return request;
}

DriverLink::DriverLink(LinkSettings settings, base::Deadlines& waits, base::Executor& command_road)
    : settings_(settings),
      waits_(waits),
      command_road_(command_road),
      service_(static_cast<size_t>(settings.MaxServices)) {}

base::Context DriverLink::Bounded(const base::Context& ctx) const {
  if (ctx.Deadline()) return ctx;
  return ctx.WithTimeout(settings_.AnswerWait);
}

void DriverLink::EndStreamsOnceIdle(std::chrono::steady_clock::time_point until) {
  while (*waiting_ > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& [id, service] : service_.ServiceMap()) service->EndStreams("服务停止");
}

template <StreamKind K>
void DriverLink::Call(const base::Context& ctx, const TargetOf<K>& to, model::OutOf<K> request,
                      Done<AnswerOf<K>> done, Deliver deliver) {
  base::Executor* where = deliver == Deliver::kCommandRoad ? &command_road_ : nullptr;
  auto service = [&] {
    if constexpr (K == StreamKind::kSchema) {
      return service_.GetService(to.project_id, to.driver_id);
    } else {
      return service_.GetServiceById(to);
    }
  }();
  if (!service) {
    return On(where, [done, e = service.error()] { done(errors::Fail(e)); });
  }
  ++*waiting_;
  Exchange<K>(Bounded(ctx), std::move(*service), std::move(request), waits_,
              [where, waiting = waiting_, done = std::move(done)](Payload p) mutable {
                --*waiting;
                On(where, [p = std::move(p), done = std::move(done)]() mutable {
                  done(Decoded<K>(std::move(p)));
                });
              });
}

template void DriverLink::Call<StreamKind::kSchema>(const base::Context&, const DriverOfProject&,
                                                    driver::SchemaRequest, Done<std::string>,
                                                    Deliver);
template void DriverLink::Call<StreamKind::kStart>(const base::Context&, const std::string&,
                                                   driver::StartRequest, Done<nlohmann::json>,
                                                   Deliver);
template void DriverLink::Call<StreamKind::kRun>(const base::Context&, const std::string&,
                                                 driver::RunRequest, Done<nlohmann::json>, Deliver);
template void DriverLink::Call<StreamKind::kWriteTag>(const base::Context&, const std::string&,
                                                      driver::RunRequest, Done<nlohmann::json>,
                                                      Deliver);
template void DriverLink::Call<StreamKind::kBatchRun>(const base::Context&, const std::string&,
                                                      driver::BatchRunRequest, Done<nlohmann::json>,
                                                      Deliver);
template void DriverLink::Call<StreamKind::kDebug>(const base::Context&, const std::string&,
                                                   driver::Debug, Done<nlohmann::json>, Deliver);

}  // namespace bll
