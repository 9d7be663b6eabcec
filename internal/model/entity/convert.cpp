// Helpers shared by the record conversions.
#include "internal/model/entity/convert.h"

#include "base/json.h"
#include "errors/response_error.h"

namespace entity {

// Builds status 400 errors tied to a field and converts values to and from JSON text and time
// text, reporting bad input as an error result instead of an exception.
errors::Error FieldError(errors::Error cause, int64_t code, std::string field) {
  return errors::WrapResponseWithField(std::move(cause), 400, std::move(field), code, nullptr, "");
}

errors::Error NewFieldError(int64_t code, std::string field, std::string message) {
  return errors::NewResponseWithField(400, std::move(field), code, nullptr, std::move(message));
}

namespace {

template <typename J>
errors::Result<std::string> Encode(const J& v) {
  // The dumped text is thrown away; only the exception matters. A string holding the lone byte
  // 0xFF fails here, before WriteJSON produces the real text.
  try {
    (void)v.dump();  // strict: throws on text that is not valid UTF-8
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("json: unsupported value: {}", e.what()));
  }
  return base::WriteJSON(v);
}

}  // namespace

errors::Result<std::string> EncodeJSON(const Json& v) { return Encode(v); }
errors::Result<std::string> EncodeJSON(const OrderedJson& v) { return Encode(v); }

errors::Result<Json> DecodeJSON(std::string_view text) {
  // With exceptions turned off, bad text yields a discarded value, which must be caught before j
  // is used.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return errors::Fail(
        errors::Error::Newf("invalid character in JSON text \"{}\"", text.substr(0, 64)));
  }
  return j;
}

errors::Result<util::SystemTime> ParseInputTime(std::string_view text) {
  return util::ParseTimeText(text);
}

std::string FormatTime(util::SystemTime t) { return util::FormatRFC3339(t); }

}  // namespace entity
