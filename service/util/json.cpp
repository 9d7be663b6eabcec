// JSON writing: compact, with HTML-sensitive characters and line separators escaped so the text
// can be embedded in HTML and JavaScript unchanged.
#include "service/util/json.h"

namespace util {
namespace {

template <typename Json>
std::string Write(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // These characters can only occur inside string literals of the dumped text.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string WriteJSON(const nlohmann::json& value) { return Write(value); }
std::string WriteJSON(const nlohmann::ordered_json& value) { return Write(value); }

}  // namespace util
