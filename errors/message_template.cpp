// Parsing and filling of catalogue message templates.
#include "errors/message_template.h"

#include <cctype>
#include <optional>

#include "errors/text.h"

namespace errors::i18n {
namespace {

// Templates are cut once into literal and field pieces and can then be filled repeatedly. Parse
// looks for each brace pair and has ParsePath turn the trimmed inside into a list of keys; Execute
// follows those keys through the JSON data and lets Render produce the text. Unsupported actions
// are refused while parsing, so Execute reports no errors and writes a marker where a value is
// missing.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
constexpr char kNoValue[] = "<no value>";

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// ".A.B" -> {"A", "B"}; "." -> {}; nullopt for anything that is not a field path.
std::optional<std::vector<std::string>> ParsePath(std::string_view action) {
  if (action.empty() || action[0] != '.') return std::nullopt;
  std::vector<std::string> path;
  // The lone dot is answered first because the loop below refuses a dot without a name.
  if (action == ".") return path;
  size_t i = 0;
  while (i < action.size()) {
    if (action[i] != '.') return std::nullopt;
    size_t start = ++i;
    while (i < action.size() && IsKeyChar(action[i])) ++i;
    // An empty key, as in "..A" or ".A.", is not a path.
    if (i == start) return std::nullopt;
    path.emplace_back(action.substr(start, i - start));
  }
  return path;
}

std::string Render(const nlohmann::json& value) {
  if (value.is_null()) return kNoValue;
  // Strings bypass dump(), which would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  // Replacing invalid UTF-8 keeps dump() from throwing on odd data.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<MessageTemplate> MessageTemplate::Parse(std::string_view text) {
  MessageTemplate t;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(pos)), false, {}});
      break;
    }
    // Nothing is stored between two adjacent placeholders or before a leading one.
    if (open > pos) t.pieces_.push_back({std::string(text.substr(pos, open - pos)), false, {}});
    size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      return Fail(Error::Newf("template \"{}\": unclosed action", text));
    }
    std::string_view action = Trim(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    auto path = ParsePath(action);
    if (!path) {
      return Fail(Error::Newf("template \"{}\": unsupported action \"{}\"", text, action));
    }
    t.pieces_.push_back({"", true, std::move(*path)});
    pos = close + kClose.size();
  }
  return t;
}

std::string MessageTemplate::Execute(const nlohmann::json& data) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.is_field) {
      out += p.literal;
      continue;
    }
    // An empty path leaves `v` at the whole data value. With {"A":{"B":3}}, the path A, B moves it
    // to the inner object and then to 3.
    const nlohmann::json* v = &data;
    for (const std::string& key : p.path) {
      // A path that leads through a string, number, array or null ends as a missing value.
      if (!v->is_object()) {
        v = nullptr;
        break;
      }
      auto it = v->find(key);
      if (it == v->end()) {
        v = nullptr;
        break;
      }
      v = &*it;
    }
    out += v == nullptr ? kNoValue : Render(*v);
  }
  return out;
}

}  // namespace errors::i18n
