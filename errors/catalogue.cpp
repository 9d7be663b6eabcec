// Loading and lookup of the message catalogue.
#include "errors/catalogue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace errors::i18n {
namespace {

namespace fs = std::filesystem;

// Stripped only from the end of a name and only when present, so "zh" and "zh.yaml" both load as
// language zh; "zh" sorts first, so ids repeated in "zh.yaml" replace its texts.
constexpr std::string_view kExtension = ".yaml";

// `lang` in canonical form when it is a language tag, else unchanged (then it matches nothing).
std::string Canonical(std::string_view lang) {
  auto tag = LanguageTag::Parse(lang);
  return tag ? tag->String() : std::string(lang);
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Newf("cannot open locale file {}", path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file inserts no characters, which sets failbit on `out` and leaves `in` alone, so it
  // comes back as an empty string and not as an error.
  if (in.bad()) return Fail(Error::Newf("cannot read locale file {}", path.string()));
  return out.str();
}

// Adds the messages of one map of a message file to `out`; a nested map without "other" adds its
// messages under "<id>.".
template <typename Messages>
Status AddMap(const YAML::Node& node, const std::string& prefix, Messages& out,
              std::string_view source) {
  for (const auto& item : node) {
    // An unquoted numeric key such as 130010012 is taken as its text. A key that is itself a map
    // or a list makes as() throw, which AddMessages turns into an error.
    std::string id = prefix + item.first.as<std::string>();
    const YAML::Node& value = item.second;
    std::string text;
    if (value.IsNull()) continue;  // "id:" without a text defines no message
    if (value.IsScalar()) {
      text = value.as<std::string>();
    } else if (value.IsMap() && value["other"] && value["other"].IsScalar()) {
      // Sibling keys such as "description" are ignored here. When "other" is itself a map, the
      // next branch applies instead and "other" becomes part of the id, as in "group.other.name".
      text = value["other"].as<std::string>();
    } else if (value.IsMap()) {
      if (auto nested = AddMap(value, id + ".", out, source); !nested) return nested;
      continue;
    } else {
      return Fail(Error::Newf("locale file {}: message {} is not a text", source, id));
    }
    // Templates are parsed while loading, so a malformed one fails the load instead of the first
    // lookup that needs it.
    auto parsed = MessageTemplate::Parse(text);
    if (!parsed) {
      return Fail(Error::Newf("locale file {}: message {}: {}", source, id, parsed.error().Text()));
    }
    // A flat key "group.name" and a nested group/name produce the same id; whichever is reached
    // later wins.
    out.insert_or_assign(std::move(id), std::move(*parsed));
  }
  return {};
}

}  // namespace

Result<Catalogue> Catalogue::LoadDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error::Newf("cannot list locale directory {}: {}", dir, ec.message()));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment leaves the end iterator behind, so the loop can stop as if the listing were
  // complete. Without this second check a partial listing would load as a full one.
  if (ec) return Fail(Error::Newf("cannot list locale directory {}: {}", dir, ec.message()));
  // Directory iteration order is unspecified. Sorting fixes the order of languages_ and which
  // duplicate message wins. The comparison is bytewise, so "zh-CN.yaml" comes before "zh.yaml"
  // ('-' is less than '.').
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });

  Catalogue catalogue;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    std::string_view base = name;
    if (base.ends_with(kExtension)) base.remove_suffix(kExtension.size());
    auto tag = LanguageTag::Parse(base);
    // One name that is no language tag fails the whole load; the entry is not skipped.
    if (!tag) return Fail(Error::Newf("locale file {}: {}", name, tag.error().Text()));
    auto text = ReadFile(entry.path());
    if (!text) return Fail(text.error());
    if (auto added = catalogue.AddMessages(*tag, *text, entry.path().string()); !added) {
      return Fail(added.error());
    }
  }
  return catalogue;
}

Status Catalogue::AddMessages(const LanguageTag& lang, std::string_view yaml,
                              std::string_view source) {
  // Parsed into a scratch map first so that a bad document adds nothing.
  Messages added;
  // yaml-cpp reports syntax and conversion errors by throwing, including those raised inside
  // AddMap; the catch below turns them into a Status.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsNull() && !root.IsMap()) {
      return Fail(Error::Newf("locale file {}: the document is not a map of messages", source));
    }
    if (root.IsMap()) {
      if (auto ok = AddMap(root, "", added, source); !ok) return ok;
    }
  } catch (const YAML::Exception& e) {
    return Fail(Error::Newf("locale file {}: {}", source, e.what()));
  }
  // Reached only once the whole document has parsed. The search keeps each language listed once,
  // at its first position, when more documents arrive for it.
  if (std::find(languages_.begin(), languages_.end(), lang) == languages_.end()) {
    languages_.push_back(lang);
  }
  // A language with an empty file is still a loaded language.
  Messages& messages = messages_[lang.String()];
  // Merges id by id: messages from earlier documents stay unless this one repeats their id. The id
  // is a const map key, so it is copied while the text is moved.
  for (auto& [id, text] : added) messages.insert_or_assign(id, std::move(text));
  return {};
}

bool Catalogue::HasLanguage(std::string_view lang) const {
  // The keys of messages_ come from LanguageTag::String(), so the argument must take the same form
  // before the search.
  return messages_.contains(Canonical(lang));
}

std::optional<std::string> Catalogue::Lookup(std::string_view lang, std::string_view id,
                                             const nlohmann::json& data) const {
  auto language = messages_.find(Canonical(lang));
  if (language == messages_.end()) return std::nullopt;
  auto message = language->second.find(id);
  if (message == language->second.end()) return std::nullopt;
  return message->second.Execute(data);
}

std::optional<std::string> Catalogue::Localize(std::string_view lang, std::string_view id,
                                               const nlohmann::json& data) const {
  if (auto tag = LanguageTag::Parse(lang)) {
    if (auto match = MatchOne(*tag, languages_)) {
      // A matched language that lacks this id does not end the search: with en and zh loaded and
      // the id only in zh, a request for en gets the zh text.
      if (auto text = Lookup(match->String(), id, data)) return text;
    }
  }
  return Lookup(kDefaultLanguage, id, data);
}

std::string Catalogue::RequestLanguage(std::string_view accept_language) const {
  // Keeps the front() call below from running on an empty list.
  if (languages_.empty()) return "";
  // The default language leads, so that it answers requests that name no loaded language (or
  // "*") even when another language's file sorts before it (en.yaml before zh.yaml).
  std::vector<LanguageTag> preferred = languages_;
  auto main = std::find_if(preferred.begin(), preferred.end(),
                           [](const LanguageTag& t) { return t.String() == kDefaultLanguage; });
  // Moves the default to the front and keeps the others in order: [en, fr, zh] becomes [zh, en,
  // fr]. `preferred` is a copy, so the order Languages() reports is unchanged.
  if (main != preferred.end()) std::rotate(preferred.begin(), main, main + 1);
  auto match = MatchAcceptLanguage(accept_language, preferred);
  return match ? match->String() : preferred.front().String();
}

}  // namespace errors::i18n
