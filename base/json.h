// JSON writing with the platform's conventions, and CopyByJson.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace base {

// The deepest nesting of arrays and objects accepted in a document from outside the process
// (drivers, HTTP bodies and parameters, the platform, scripts). Deeper documents are refused when
// parsed, so that no recursive copy, dump or conversion of them can exhaust the stack.
inline constexpr int kDefaultJSONMaxDepth = 128;
// Sets the limit for the whole process (at start, before serving); values below 1 are ignored.
void SetJSONMaxDepth(int depth);
int JSONMaxDepth();

// Parses `text` under the nesting limit. The error text is nlohmann's parse error, or
// "JSON nesting deeper than <n> levels" for a document over the limit.
errors::Result<nlohmann::json> ParseJSON(std::string_view text);
errors::Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);
// The same, for a caller that wants nlohmann's exceptions (json::parse_error) instead.
nlohmann::json ParseJSONOrThrow(std::string_view text);
nlohmann::ordered_json ParseOrderedJSONOrThrow(std::string_view text);

// Compact JSON text with '<', '>' and '&' escaped as \u003c, \u003e, \u0026. Keys of
// nlohmann::json come out sorted; ordered_json keeps declaration order.
std::string WriteJSON(const nlohmann::json& value);
std::string WriteJSON(const nlohmann::ordered_json& value);

// Copies `src` into `dst` of another type by writing `src` as JSON and reading that JSON back
// into `dst` (both types need to_json / from_json).
template <typename Src, typename Dst>
errors::Status CopyByJson(const Src* src, Dst* dst) {
  if (dst == nullptr) return errors::Fail(errors::Error::New("dst cannot be nil"));
  if (src == nullptr) return errors::Fail(errors::Error::New("src cannot be nil"));
  nlohmann::json doc;
  try {
    doc = *src;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("unable to marshal src: {}", e.what()));
  }
  try {
    doc.get_to(*dst);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("unable to unmarshal into dst: {}", e.what()));
  }
  return {};
}

}  // namespace base
