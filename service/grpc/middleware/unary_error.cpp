// The error-translating unary middleware.
#include "service/grpc/middleware/unary_error.h"

#include <utility>

#include "errors/response_error.h"
#include "logger/logger.h"

namespace grpcmw {
namespace {

// The error answer's log line: the wrapped error's text, with its stack for 500 and above.
void LogFailure(const base::Context& ctx, const errors::ResponseError& response) {
  auto line = errors::LogLineFor(response);
  if (!line) return;
  logger::Entry entry = logger::WithContext(ctx);
  if (line->stack) entry = entry.WithField("stack", *line->stack);
  entry.Log(logger::LogLevel::kError, line->message);
}

// Writes `record` into `reply` through the wire form; false when `reply` cannot take it.
bool WriteReply(const api::Response& record, google::protobuf::Message* reply) {
  if (reply == nullptr) return false;
  std::string wire;
  if (!record.SerializeToString(&wire)) return false;
  reply->Clear();
  return reply->ParseFromString(wire);
}

api::Response BuildReply(const errors::i18n::Catalogue& catalogue, std::string_view lang,
                         const errors::ResponseError& response, std::string detail) {
  api::Response reply;
  reply.set_detail(std::move(detail));
  if (!catalogue.HasLanguage(lang)) {
    reply.set_code(400);
    reply.set_info(response.Message);
    return reply;
  }
  // Codes are nine digits and fit the record's 32-bit field.
  reply.set_code(static_cast<int32_t>(response.Code));
  auto text = catalogue.Lookup(lang, std::to_string(response.Code), response.Data);
  reply.set_info(text ? *text : response.Message);
  return reply;
}

}  // namespace

std::string CallLanguage(const grpc::ServerContext& server) {
  const auto& metadata = server.client_metadata();
  auto it = metadata.find(kLangMetadataKey);
  if (it == metadata.end() || it->second.empty()) return kDefaultCallLanguage;
  return std::string(it->second.data(), it->second.size());
}

api::Response ErrorReply(const errors::i18n::Catalogue& catalogue, std::string_view lang,
                         const errors::Error& err) {
  return BuildReply(catalogue, lang, errors::ToResponse(err), err.Text());
}

UnaryMiddleware UnaryError(std::shared_ptr<const errors::i18n::Catalogue> catalogue) {
  return [catalogue = std::move(catalogue)](const base::Context& ctx, UnaryCall& call,
                                            const UnaryHandler& next) -> errors::Status {
    errors::Status result = next(ctx, call);
    if (result) return result;
    const errors::Error& err = result.error();
    errors::ResponseError response = errors::ToResponse(err);
    LogFailure(ctx, response);
    std::string lang = call.server != nullptr ? CallLanguage(*call.server) : kDefaultCallLanguage;
    // A reply message that cannot take the record leaves the error to fail the call.
    if (!WriteReply(BuildReply(*catalogue, lang, response, err.Text()), call.reply)) return result;
    return {};
  };
}

errors::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir) {
  auto catalogue = errors::i18n::Catalogue::LoadDir(locale_dir);
  if (!catalogue) return errors::Fail(catalogue.error());
  return UnaryError(std::make_shared<const errors::i18n::Catalogue>(std::move(*catalogue)));
}

}  // namespace grpcmw
