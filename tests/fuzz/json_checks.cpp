// Properties of the bounded JSON parser and writer: a parsed document is never deeper than the
// limit, nests exactly up to the limit and no further, and is written as text that parses back to
// the same value without raw HTML-sensitive characters.
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

// Nesting depth of arrays and objects (a scalar is 0), walked without recursion.
template <typename Json>
int Depth(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Finding CheckWritten(const std::string& written) {
  for (std::string_view raw : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (written.find(raw) != std::string::npos)
      return "written text holds a raw " + std::string(raw);
  }
  return std::nullopt;
}

template <typename Json>
Finding CheckRoundTrip(const Json& value, errors::Result<Json> (*parse)(std::string_view)) {
  const std::string written = base::WriteJSON(value);
  if (auto bad = CheckWritten(written)) return bad;
  auto again = parse(written);
  if (!again) return "written text does not parse: " + again.error().Text() + " in: " + written;
  if (*again != value) return "written text parses to another value: " + written;
  return std::nullopt;
}

// `text` inside `levels` more arrays.
std::string Wrapped(std::string_view text, int levels) {
  return std::string(levels, '[') + std::string(text) + std::string(levels, ']');
}

// A document of depth d wrapped to exactly the limit parses; one level more is refused as too
// deep (not as a syntax error and not by running out of stack).
Finding CheckLimit(std::string_view text, int depth) {
  const int limit = base::JSONMaxDepth();
  if (auto at_limit = base::ParseJSON(Wrapped(text, limit - depth)); !at_limit) {
    return "document wrapped to the limit is refused: " + at_limit.error().Text();
  }
  auto over = base::ParseJSON(Wrapped(text, limit - depth + 1));
  const std::string want = "JSON nesting deeper than " + std::to_string(limit) + " levels";
  if (over) return "document nested beyond the limit parses";
  if (over.error().Text() != want) return "over the limit refused with: " + over.error().Text();
  return std::nullopt;
}

}  // namespace

Finding CheckBoundedJson(std::string_view input) {
  auto doc = base::ParseJSON(input);
  auto ordered = base::ParseOrderedJSON(input);
  if (doc.has_value() != ordered.has_value()) return "plain and ordered parsers disagree";
  bool threw = false;
  try {
    (void)base::ParseJSONOrThrow(input);
  } catch (const nlohmann::json::parse_error&) {
    threw = true;
  }
  if (threw == doc.has_value()) return "ParseJSONOrThrow disagrees with ParseJSON";
  if (!doc) return std::nullopt;

  const int depth = Depth(*doc);
  if (depth > base::JSONMaxDepth()) return "parsed a document of depth " + std::to_string(depth);
  if (auto bad = CheckRoundTrip(*doc, &base::ParseJSON)) return bad;
  if (auto bad = CheckRoundTrip(*ordered, &base::ParseOrderedJSON)) return "ordered: " + *bad;
  return CheckLimit(base::WriteJSON(*doc), depth);
}

}  // namespace fuzzing
