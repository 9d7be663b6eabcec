// The Driver's remote calls: send a request on a driver stream and wait for its answer.
#include "internal/bll/driver_grpc.h"

#include <cctype>
#include <limits>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver.h"
#include "service/util/ids.h"
#include "service/util/json.h"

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

// Sends `request` on the stream of kind K of `service` under a fresh request id and waits for
// the answer, the end of `ctx`, or the end of that stream. Returns the answer's JSON payload.
// The pending entry is removed on every way out.
template <StreamKind K>
std::expected<std::string, ExchangeFailure> Exchange(const util::Context& ctx,
                                                     model::Service& service,
                                                     model::OutOf<K> request) {
  using Ended = typename model::Reply<model::InOf<K>>::Ended;
  auto stream = service.GetStreamServer<K>();
  if (!stream) return std::unexpected(ExchangeFailure{ExchangeFailure::kNoStream, ""});
  auto& table = service.GetRequest<K>();
  std::string id = util::NewUUID();
  auto reply = table.Add(id, stream.get());
  request.set_request(id);
  if (auto sent = stream->Send(std::move(request)); !sent) {
    table.Delete(id);
    return std::unexpected(ExchangeFailure{ExchangeFailure::kSend, sent.error().Text()});
  }
  Ended ended = reply->Wait(ctx);
  table.Delete(id);
  if (ended == Ended::kResult) {
    auto answer = reply->Take();
    return std::move(*MutablePayload(answer));
  }
  if (ended == Ended::kClosed) {
    return std::unexpected(ExchangeFailure{ExchangeFailure::kSend, reply->Reason()});
  }
  return std::unexpected(ExchangeFailure{ExchangeFailure::kTimeout, ""});
}

errors::Error Wrap400(int64_t code, const std::string& text) {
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
      return Wrap400(errors::kCodeDriverSend, f.text);
    case ExchangeFailure::kTimeout:
      break;
  }
  return errors::New400Response(errors::kCodeDriverTimeout, errors::kMsgDriverTimeout);
}

// Sends on the stream of kind K of the service `service_id` and turns the answer's envelope
// into its `result`, with the coded errors.
template <StreamKind K>
errors::Result<nlohmann::json> CodedCall(const util::Context& ctx, model::DriverService& registry,
                                         const std::string& service_id,
                                         model::OutOf<K> request) {
  auto service = registry.GetServiceById(service_id);
  if (!service) return errors::Fail(service.error());
  auto payload = Exchange<K>(ctx, **service, std::move(request));
  if (!payload) return errors::Fail(CodedFailure(payload.error()));
  auto envelope = DecodeGrpcResult(*payload);
  if (!envelope) return errors::Fail(Wrap400(errors::kCodeDriverDecode, envelope.error()));
  if (envelope->Code != kGrpcResultOK) {
    return errors::Fail(
        errors::New400Response(errors::kCodeDriverAnswerError, envelope->Error));
  }
  return std::move(envelope->Result);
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
  auto parsed = util::ParseJSON(text);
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

util::Context Driver::Bounded(const util::Context& ctx) const {
  if (ctx.Deadline()) return ctx;
  return ctx.WithTimeout(settings_.AnswerWait);
}

errors::Result<std::string> Driver::GrpcSchema(const util::Context& ctx,
                                               const std::string& project_id,
                                               const std::string& driver_id) {
  auto service = service_.GetService(project_id, driver_id);
  if (!service) return errors::Fail(service.error());
  auto payload = Exchange<StreamKind::kSchema>(Bounded(ctx), **service, driver::SchemaRequest());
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

errors::Status Driver::GrpcStart(const util::Context& ctx, const std::string& service_id,
                                 std::string config) {
  driver::StartRequest request;
  request.set_config(std::move(config));
  auto result = CodedCall<StreamKind::kStart>(Bounded(ctx), service_, service_id,
                                              std::move(request));
  if (!result) return errors::Fail(result.error());
  return {};
}

errors::Result<nlohmann::json> Driver::GrpcRun(const util::Context& ctx,
                                               const std::string& service_id,
                                               const std::string& table_id, const std::string& id,
                                               const std::string& serial_no, std::string command) {
  driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return CodedCall<StreamKind::kRun>(Bounded(ctx), service_, service_id, std::move(request));
}

errors::Result<nlohmann::json> Driver::GrpcWriteTag(const util::Context& ctx,
                                                    const std::string& service_id,
                                                    const std::string& table_id,
                                                    const std::string& id,
                                                    const std::string& serial_no,
                                                    std::string command) {
  driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return CodedCall<StreamKind::kWriteTag>(Bounded(ctx), service_, service_id, std::move(request));
}

errors::Result<nlohmann::json> Driver::GrpcBatchRun(const util::Context& ctx,
                                                    const std::string& service_id,
                                                    const std::string& table_id,
                                                    const std::vector<std::string>& ids,
                                                    const std::string& serial_no,
                                                    std::string command) {
  driver::BatchRunRequest request;
  request.set_tableid(table_id);
  for (const auto& id : ids) request.add_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return CodedCall<StreamKind::kBatchRun>(Bounded(ctx), service_, service_id, std::move(request));
}

errors::Result<nlohmann::json> Driver::GrpcDebug(const util::Context& ctx,
                                                 const std::string& service_id, std::string data) {
  driver::Debug request;
  request.set_data(std::move(data));
  return CodedCall<StreamKind::kDebug>(Bounded(ctx), service_, service_id, std::move(request));
}

}  // namespace bll
