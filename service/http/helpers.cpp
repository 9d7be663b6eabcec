// Request reading and answer writing.
#include "service/http/helpers.h"

#include <string_view>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "service/http/schema.h"

namespace http {
namespace {

constexpr std::string_view kBearer = "Bearer ";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The project name as it appears inside a JSON string: the marker only ever stands inside string
// values, so the name is put there escaped and cannot change the document's structure.
std::string ProjectInJSON(const Context& c) {
  std::string quoted = base::WriteJSON(nlohmann::json(GetProjectName(c)));
  return quoted.substr(1, quoted.size() - 2);
}

// Request paths whose stored data names the project by the marker instead of its name.
bool MarksProject(const Context& c) {
  std::string method = c.Method();
  if (method != "PUT" && method != "POST" && method != "PATCH") return false;
  const std::string& path = c.path();
  return (StartsWith(path, "/core") && !StartsWith(path, "/core/dataRecord")) ||
         StartsWith(path, "/report") || StartsWith(path, "/warning");
}

errors::Error RequestFailure(const char* format, const std::string& what) {
  return errors::WrapResponseWithField(errors::Error::New(what), 400, "", errors::kCodeRequestParse,
                                       nlohmann::json::object(),
                                       fmt::format(fmt::runtime(format), what));
}

void LogAnswer(const Context& c, const errors::ResponseError& response) {
  auto line = errors::LogLineFor(response);
  if (!line) return;
  logger::Entry entry = logger::WithContext(c.ctx());
  if (line->stack) entry = entry.WithField("stack", *line->stack);
  entry.Log(logger::LogLevel::kError, line->message);
}

std::optional<std::string> Localize(const Context& c, const errors::ResponseError& response) {
  const std::any* stored = c.Get(kLocalizerKey);
  const Localizer* localizer = stored ? std::any_cast<Localizer>(stored) : nullptr;
  if (localizer == nullptr || !localizer->catalogue) return std::nullopt;
  return localizer->catalogue->Localize(localizer->language, std::to_string(response.Code),
                                        response.Data);
}

}  // namespace

std::string GetProjectID(const Context& c) {
  std::string project = c.Header("x-request-project");
  if (project.empty()) project = c.Query("x-request-project");
  return project.empty() ? "default" : project;
}

std::string GetProjectName(const Context& c) { return GetProjectID(c); }

std::string GetToken(const Context& c) {
  std::string candidate = c.Header("Authorization");
  std::string fallback;
  if (candidate.empty()) {
    candidate = c.Query("token");
    fallback = candidate;
  }
  if (StartsWith(candidate, kBearer)) return candidate.substr(kBearer.size());
  return fallback;
}

namespace detail {

errors::Error DecodeFailure(const std::string& what) {
  return RequestFailure(errors::kMsgRequestDecode, what);
}
errors::Error EncodeFailure(const std::string& what) {
  return RequestFailure(errors::kMsgRequestEncode, what);
}
errors::Error QuoteFailure(const std::string& what) {
  return RequestFailure(errors::kMsgRequestQuote, what);
}

errors::Result<nlohmann::json> ParseBody(const Context& c) {
  // Bounded nesting: a deeper body would overflow the stack in the conversions that follow.
  auto doc = base::ParseJSON(c.Body());
  if (!doc) return errors::Fail(DecodeFailure(doc.error().Text()));
  return doc;
}

errors::Result<std::optional<nlohmann::json>> Rewrite(const Context& c, const nlohmann::json& doc) {
  std::string bytes = base::WriteJSON(doc);
  if (MarksProject(c)) ReplaceAll(bytes, ProjectInJSON(c), kProjectMarker);
  if (StartsWith(c.path(), "/core/data")) return std::optional<nlohmann::json>();
  ReplaceAll(bytes, "'", kQuoteEscape);
  auto again = base::ParseJSON(bytes);
  if (!again) return errors::Fail(QuoteFailure(again.error().Text()));
  return std::optional<nlohmann::json>(std::move(*again));
}

}  // namespace detail

void ResRaw(Context& c, int status, const std::string& content_type, std::string body) {
  c.Set(kResBodyKey, body);
  c.Write(status, content_type, std::move(body));
  c.Abort();
}

void ResJSONText(Context& c, int status, std::string json) {
  if (c.Method() == "GET") ReplaceAll(json, kProjectMarker, ProjectInJSON(c));
  ReplaceAll(json, kQuoteEscape, "'");
  ResRaw(c, status, "application/json; charset=utf-8", std::move(json));
}

void ResError(Context& c, const errors::Error& err, std::optional<int> status) {
  // A request-local copy: the shared predefined errors are never changed.
  errors::ResponseError response = errors::ToResponse(err);
  if (status) response.StatusCode = *status;
  // A status no HTTP answer can carry is a fault of the error's maker: answer it as 500.
  if (response.StatusCode < 100 || response.StatusCode > 999) response.StatusCode = 500;
  LogAnswer(c, response);

  std::string detail = err ? err.Text() : errors::ErrInternalServer().Text();
  std::string message = Localize(c, response).value_or(response.Message);
  if (message.empty()) message = detail;
  int code = static_cast<int>(response.StatusCode);
  if (!response.Field.empty()) {
    // Keys in ascending byte order: code, detail, message and the field itself.
    nlohmann::json body{{"code", response.Code}, {"message", message}, {"detail", detail}};
    body[response.Field] = message;
    return ResJSON(c, code, body);
  }
  ResJSON(c, code, ErrorItem{response.Code, message, "", detail});
}

}  // namespace http
