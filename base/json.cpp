// JSON writing: compact, with HTML-sensitive characters and line separators escaped so the text
// can be embedded in HTML and JavaScript unchanged.
#include "base/json.h"

#include <atomic>

namespace base {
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

}  // namespace base

namespace base {
namespace {

std::atomic<int> max_depth{kDefaultJSONMaxDepth};

// nlohmann's DOM builder with a depth count: refusing the start of an array or object past the
// limit ends the parse before the deep value exists. The builder itself is iterative.
template <typename Json>
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedSax(Json& result, int limit) : Base(result, /*allow_exceptions=*/false), limit_(limit) {}

  bool start_object(std::size_t n) {
    if (++depth_ > limit_) return Refuse();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > limit_) return Refuse();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool Refuse() {
    too_deep_ = true;
    return false;
  }
  int limit_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

template <typename Json>
errors::Result<Json> Parse(std::string_view text) {
  Json result;
  const int limit = max_depth.load(std::memory_order_relaxed);
  BoundedSax<Json> sax(result, limit);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (ok) return result;
  if (sax.too_deep()) {
    return errors::Fail(errors::Error::Newf("JSON nesting deeper than {} levels", limit));
  }
  return errors::Fail(errors::Error::New(sax.error().empty() ? "invalid JSON" : sax.error()));
}

template <typename Json>
Json ParseOrThrow(std::string_view text) {
  auto doc = Parse<Json>(text);
  if (!doc) throw nlohmann::detail::parse_error::create(101, 0, doc.error().Text(), nullptr);
  return std::move(*doc);
}

}  // namespace

void SetJSONMaxDepth(int depth) {
  if (depth >= 1) max_depth.store(depth, std::memory_order_relaxed);
}
int JSONMaxDepth() { return max_depth.load(std::memory_order_relaxed); }

errors::Result<nlohmann::json> ParseJSON(std::string_view text) {
  return Parse<nlohmann::json>(text);
}
errors::Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}
nlohmann::json ParseJSONOrThrow(std::string_view text) { return ParseOrThrow<nlohmann::json>(text); }
nlohmann::ordered_json ParseOrderedJSONOrThrow(std::string_view text) {
  return ParseOrThrow<nlohmann::ordered_json>(text);
}

}  // namespace base
