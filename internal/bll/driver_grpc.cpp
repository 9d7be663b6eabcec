// The Driver's remote calls: send a request on a driver stream and take its answer.
//
// Why no thread waits: a request to a driver may take as long as the driver likes (up to the
// caller's deadline, 60 s by default). Holding a thread per waiting request would let a handful of
// silent drivers use up every worker of the service and stall unrelated requests, and would cap
// the command rate at threads / answer time. So a request parks a reply in the pending table with
// a callback; the stream reader that receives the answer, a timer at the deadline, or the
// caller's cancellation ends it, and the rest of the operation is posted to the workers. The
// blocking forms (starts during a reload) wait on a promise that the same callback fulfils inline,
// so they never need a free worker to end.
#include "internal/bll/driver_grpc.h"

#include <cctype>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>

#include "base/deadlines.h"
#include "base/executor.h"
#include "base/json.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver.h"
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
    return errors::Fail(
        errors::New400Response(errors::kCodeDriverAnswerError, envelope->Error));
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
  if (!envelope->Result.is_string()) return errors::Fail(errors::Error::New("返回数据格式非字符串"));
  return envelope->Result.get<std::string>();
}

// Sends on the stream of kind K of the service `service_id`; `done` gets the envelope's `result`
// with the coded errors, on `where` (decoding included) or inline when `where` is null.
template <StreamKind K>
void CodedCall(const base::Context& ctx, model::DriverService& registry, base::Deadlines& deadlines,
               base::Executor* where, const std::string& service_id, model::OutOf<K> request,
               Done<nlohmann::json> done) {
  auto service = registry.GetServiceById(service_id);
  if (!service) {
    return On(where, [done, e = service.error()] { done(errors::Fail(e)); });
  }
  Exchange<K>(ctx, std::move(*service), std::move(request), deadlines,
              [where, done = std::move(done)](Payload p) mutable {
                On(where, [p = std::move(p), done = std::move(done)]() mutable {
                  done(Coded(std::move(p)));
                });
              });
}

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

// Finds `key` in `object`: an exact match, else the first match without regard to case.
nlohmann::json* Field(nlohmann::json& object, std::string_view key) {
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == key[i];
    }
    if (same) return &*it;
  }
  return nullptr;
}

}  // namespace

std::expected<GrpcResult, std::string> DecodeGrpcResult(std::string_view text) {
  // Bounded nesting: a driver's answer nested deeper than the process limit is refused here,
  // before any recursive copy, dump or destruction of it could exhaust the stack.
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error().Text());
  nlohmann::json& doc = *parsed;
  GrpcResult out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return std::unexpected("cannot decode " + std::string(doc.type_name()) +
                           " into the result object");
  }
  if (const auto* code = Field(doc, "code"); code && !code->is_null()) {
    bool fits = code->is_number_integer() &&
                (code->is_number_unsigned()
                     ? code->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                     : true);
    if (!fits) return std::unexpected("cannot decode " + code->dump() + " into the integer code");
    out.Code = code->get<int64_t>();
  }
  if (const auto* error = Field(doc, "error"); error && !error->is_null()) {
    if (!error->is_string()) {
      return std::unexpected("cannot decode " + error->dump() + " into the text error");
    }
    out.Error = error->get<std::string>();
  }
  if (auto* result = Field(doc, "result")) out.Result = std::move(*result);
  return out;
}

base::Context Driver::Bounded(const base::Context& ctx) const {
  if (ctx.Deadline()) return ctx;
  return ctx.WithTimeout(settings_.AnswerWait);
}

void Driver::GrpcSchemaAsync(const base::Context& ctx, const std::string& project_id,
                             const std::string& driver_id, Done<std::string> done) {
  base::Executor* where = &Workers();
  auto service = service_.GetService(project_id, driver_id);
  if (!service) return On(where, [done, e = service.error()] { done(errors::Fail(e)); });
  Exchange<StreamKind::kSchema>(Bounded(ctx), std::move(*service), driver::SchemaRequest(),
                                *waits_, [where, done = std::move(done)](Payload p) mutable {
                                  On(where, [p = std::move(p), done = std::move(done)]() mutable {
                                    done(SchemaText(std::move(p)));
                                  });
                                });
}

errors::Result<std::string> Driver::GrpcSchema(const base::Context& ctx,
                                               const std::string& project_id,
                                               const std::string& driver_id) {
  auto service = service_.GetService(project_id, driver_id);
  if (!service) return errors::Fail(service.error());
  return Await<std::string>([&](Done<std::string> done) {
    Exchange<StreamKind::kSchema>(Bounded(ctx), std::move(*service), driver::SchemaRequest(),
                                  *waits_, [done = std::move(done)](Payload p) {
                                    done(SchemaText(std::move(p)));
                                  });
  });
}

void Driver::GrpcStartAsync(const base::Context& ctx, const std::string& service_id,
                            std::string config, Done<void> done) {
  CodedCall<StreamKind::kStart>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                StartMessage(std::move(config)),
                                [done = std::move(done)](errors::Result<nlohmann::json> r) {
                                  if (!r) return done(errors::Fail(r.error()));
                                  done({});
                                });
}

errors::Status Driver::GrpcStart(const base::Context& ctx, const std::string& service_id,
                                 std::string config) {
  auto result = Await<nlohmann::json>([&](Done<nlohmann::json> done) {
    CodedCall<StreamKind::kStart>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                  StartMessage(std::move(config)), std::move(done));
  });
  if (!result) return errors::Fail(result.error());
  return {};
}

errors::Result<nlohmann::json> Driver::GrpcRun(const base::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no, std::string command) {
  return Await<nlohmann::json>([&](Done<nlohmann::json> done) {
    CodedCall<StreamKind::kRun>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                RunMessage(table_id, id, serial_no, std::move(command)),
                                std::move(done));
  });
}

errors::Result<nlohmann::json> Driver::GrpcWriteTag(const base::Context& ctx,
                                                    const std::string& service_id,
                                                    const std::string& table_id,
                                                    const std::string& id,
                                                    const std::string& serial_no,
                                                    std::string command) {
  return Await<nlohmann::json>([&](Done<nlohmann::json> done) {
    CodedCall<StreamKind::kWriteTag>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                     RunMessage(table_id, id, serial_no, std::move(command)),
                                     std::move(done));
  });
}

errors::Result<nlohmann::json> Driver::GrpcBatchRun(const base::Context& ctx,
                                                    const std::string& service_id,
                                                    const std::string& table_id,
                                                    const std::vector<std::string>& ids,
                                                    const std::string& serial_no,
                                                    std::string command) {
  return Await<nlohmann::json>([&](Done<nlohmann::json> done) {
    CodedCall<StreamKind::kBatchRun>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                     BatchRunMessage(table_id, ids, serial_no, std::move(command)),
                                     std::move(done));
  });
}

errors::Result<nlohmann::json> Driver::GrpcDebug(const base::Context& ctx,
                                                 const std::string& service_id, std::string data) {
  return Await<nlohmann::json>([&](Done<nlohmann::json> done) {
    CodedCall<StreamKind::kDebug>(Bounded(ctx), service_, *waits_, nullptr, service_id,
                                  DebugMessage(std::move(data)), std::move(done));
  });
}

void Driver::GrpcRunAsync(const base::Context& ctx, const std::string& service_id,
                          const std::string& table_id, const std::string& id,
                          const std::string& serial_no, std::string command,
                          Done<nlohmann::json> done) {
  CodedCall<StreamKind::kRun>(Bounded(ctx), service_, *waits_, &Workers(), service_id,
                              RunMessage(table_id, id, serial_no, std::move(command)),
                              std::move(done));
}

void Driver::GrpcWriteTagAsync(const base::Context& ctx, const std::string& service_id,
                               const std::string& table_id, const std::string& id,
                               const std::string& serial_no, std::string command,
                               Done<nlohmann::json> done) {
  CodedCall<StreamKind::kWriteTag>(Bounded(ctx), service_, *waits_, &Workers(), service_id,
                                   RunMessage(table_id, id, serial_no, std::move(command)),
                                   std::move(done));
}

void Driver::GrpcBatchRunAsync(const base::Context& ctx, const std::string& service_id,
                               const std::string& table_id, const std::vector<std::string>& ids,
                               const std::string& serial_no, std::string command,
                               Done<nlohmann::json> done) {
  CodedCall<StreamKind::kBatchRun>(Bounded(ctx), service_, *waits_, &Workers(), service_id,
                                   BatchRunMessage(table_id, ids, serial_no, std::move(command)),
                                   std::move(done));
}

void Driver::GrpcDebugAsync(const base::Context& ctx, const std::string& service_id,
                            std::string data, Done<nlohmann::json> done) {
  CodedCall<StreamKind::kDebug>(Bounded(ctx), service_, *waits_, &Workers(), service_id,
                                DebugMessage(std::move(data)), std::move(done));
}

}  // namespace bll
