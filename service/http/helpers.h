// The request and answer conventions every HTTP handler follows: the project and token of a
// request, reading a JSON body, writing a JSON answer, and answering an error.
//
//   MyForm form;
//   if (auto st = http::ParseJSON(c, &form); !st) return http::ResError(c, st.error());
//   http::ResJSON(c, 200, http::StatusResult{});
//
// Bodies are written with sorted map keys and HTML-sensitive characters escaped. Answers end the
// handler chain: nothing after ResJSON or ResError runs for the request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "errors/catalogue.h"
#include "errors/error.h"
#include "service/http/engine.h"

namespace http {

// Key of the final answer bytes (a std::string) in the request's key-value store.
inline constexpr char kResBodyKey[] = "service/res-body";
// Key of the request's Localizer in the key-value store (set by httpmw::I18nLocalize).
inline constexpr char kLocalizerKey[] = "service/localizer";

// The literal that stands for the request's project inside stored request data.
inline constexpr char kProjectMarker[] = "__project_id__";
// The literal that stands for a single quote inside stored request data.
inline constexpr char kQuoteEscape[] = "u+0027";

// The message catalogue and the language of one request.
struct Localizer {
  std::shared_ptr<const errors::i18n::Catalogue> catalogue;
  std::string language;
};

// The header `x-request-project`, else the query parameter of that name, else "default".
std::string GetProjectID(const Context& c);
// The same as GetProjectID.
std::string GetProjectName(const Context& c);
// The bearer token of the header `Authorization` ("Bearer <token>"; a header without that prefix
// yields ""), or without the header the query parameter `token` (its "Bearer " prefix removed).
std::string GetToken(const Context& c);

namespace detail {
errors::Error DecodeFailure(const std::string& what);
errors::Error EncodeFailure(const std::string& what);
errors::Error QuoteFailure(const std::string& what);
// The request body as a JSON document, or the decode failure.
errors::Result<nlohmann::json> ParseBody(const Context& c);
// The document to read into the target once more after the project-marker and quote rewriting,
// or nullopt when the target keeps what it read first; fails with the quote failure.
errors::Result<std::optional<nlohmann::json>> Rewrite(const Context& c, const nlohmann::json& doc);

template <typename T>
errors::Status Read(const nlohmann::json& doc, T* obj,
                    errors::Error (*failure)(const std::string&)) {
  try {
    doc.get_to(*obj);
  } catch (const std::exception& e) {
    return errors::Fail(failure(e.what()));
  }
  return {};
}
}  // namespace detail

// Reads the JSON body into `obj` (a type with from_json and to_json). On the way every single
// quote in the request's strings becomes "u+0027". Fails with 400, code 100020001.
template <typename T>
errors::Status ParseJSON(const Context& c, T* obj) {
  auto doc = detail::ParseBody(c);
  if (!doc) return errors::Fail(doc.error());
  if (auto st = detail::Read(*doc, obj, detail::DecodeFailure); !st) return st;
  nlohmann::json back;
  try {
    back = *obj;
  } catch (const std::exception& e) {
    return errors::Fail(detail::EncodeFailure(e.what()));
  }
  auto again = detail::Rewrite(c, back);
  if (!again) return errors::Fail(again.error());
  if (!*again) return {};
  return detail::Read(**again, obj, detail::QuoteFailure);
}

// Stores `body` under kResBodyKey, writes it with `status` and `content_type`, ends the chain.
void ResRaw(Context& c, int status, const std::string& content_type, std::string body);
// ResRaw of JSON text after the answer rewriting: for GET the project marker becomes the
// project name, and "u+0027" becomes a single quote.
void ResJSONText(Context& c, int status, std::string json);

// Writes `value` as the JSON body with `status` and ends the chain. Types that convert to
// nlohmann::ordered_json keep their declared field order. A value that cannot be converted
// throws, which the recovery middleware answers with 500.
template <typename T>
void ResJSON(Context& c, int status, const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    ResJSONText(c, status, base::WriteJSON(value));
  } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    ResJSONText(c, status, base::WriteJSON(nlohmann::ordered_json(value)));
  } else {
    ResJSONText(c, status, base::WriteJSON(nlohmann::json(value)));
  }
}

// Answers `err` (none: the internal-server error; a plain error: a bad request carrying its text)
// with its HTTP status, or `status` when given. 4xx and 5xx answers with a wrapped error are
// logged; the message is the catalogue text for the code in the request's language when there
// is one. The body is the field-error body when the error names a field, else an ErrorItem.
void ResError(Context& c, const errors::Error& err, std::optional<int> status = std::nullopt);

}  // namespace http
