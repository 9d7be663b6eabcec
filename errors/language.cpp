// Language tag parsing and Accept-Language matching.
#include "errors/language.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "errors/text.h"

namespace errors::i18n {
namespace {

// Turns language tags into canonical form and picks a supported language for an Accept-Language
// header. Parse splits the text into subtags and consumes them strictly left to right: language,
// extended language, script, region, then ParseTail for the rest. Because each step takes only
// subtags of its own shape, one that is out of place falls through to ParseTail and is refused
// there. MatchAcceptLanguage sorts the header's entries by quality through ParseAcceptLanguage and
// gives them one by one to MatchOne, which compares canonical texts, so case and separator style
// no longer matter.
bool AllOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
// An empty view passes all three of these tests, so Parse checks for empty subtags itself.
bool IsAlpha(std::string_view s) { return AllOf(s, std::isalpha); }
bool IsDigit(std::string_view s) { return AllOf(s, std::isdigit); }
bool IsAlnum(std::string_view s) { return AllOf(s, std::isalnum); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The loop runs one step past the last character so that the final subtag is pushed as well:
// "zh_Hans" is cut at 2 and 7 into "zh" and "Hans". The result always has at least one element,
// which Parse relies on when it reads subtags[0]; the views point into `text`.
std::vector<std::string_view> SplitSubtags(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The quality of one "q=..." parameter, or nullopt when malformed or outside [0, 1].
std::optional<double> ParseQuality(std::string_view param) {
  // Blanks are trimmed around each part, so "q = 0.5" reads as 0.5.
  param = Trim(param);
  if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) return std::nullopt;
  param = Trim(param.substr(1));
  if (param.empty() || param[0] != '=') return std::nullopt;
  param = Trim(param.substr(1));
  double q = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), q);
  // Stopping before the end counts as malformed, so "0.8x" is refused rather than read as 0.8.
  if (ec != std::errc() || end != param.data() + param.size() || q < 0 || q > 1) {
    return std::nullopt;
  }
  return q;
}

// Variants, extensions and private use, from subtags[i] to the end, appended to `parts` in
// canonical case; false when malformed.
bool ParseTail(const std::vector<std::string_view>& subtags, size_t i,
               std::vector<std::string>& parts) {
  // Variants: 5-8 characters, or 4 beginning with a digit; each at most once.
  std::set<std::string> variants;
  // Length alone separates variants from what may follow: "1996" is one, while a four-character
  // subtag starting with a letter is not and fails the singleton test below.
  while (i < subtags.size() &&
         (subtags[i].size() >= 5 ||
          (subtags[i].size() == 4 && std::isdigit(static_cast<unsigned char>(subtags[i][0]))))) {
    std::string v = Lower(subtags[i++]);
    // The set holds lower-case forms, so "rozaj" and "ROZAJ" count as a repeat.
    if (!variants.insert(v).second) return false;
    parts.push_back(v);
  }
  // Extensions (a singleton and one or more 2-8 character subtags), then private use ("x" and one
  // or more 1-8 character subtags), which runs to the end.
  while (i < subtags.size()) {
    std::string singleton = Lower(subtags[i++]);
    // Subtags that no earlier step took end up here, such as the "GB" of "en-US-GB".
    if (singleton.size() != 1) return false;
    parts.push_back(singleton);
    size_t first = i;
    // A one-character subtag ends an extension and starts the next, except after "x", which takes
    // everything left. In "en-a-bb-x-c", "a" takes "bb" and "x" takes "c".
    while (i < subtags.size() && (singleton == "x" || subtags[i].size() >= 2)) {
      parts.push_back(Lower(subtags[i++]));
    }
    if (i == first) return false;
  }
  return true;
}

}  // namespace

Result<LanguageTag> LanguageTag::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(Error::Newf("language tag \"{}\" is not well-formed", text)); };
  std::vector<std::string_view> subtags = SplitSubtags(text);
  for (std::string_view s : subtags) {
    // With empty subtags refused here, the later steps can index a subtag's first character
    // without a check.
    if (s.empty() || s.size() > 8 || !IsAlnum(s)) return invalid();
  }
  LanguageTag tag;
  size_t i = 0;
  // Language (2-3 letters) and up to three extended language subtags (3 letters each).
  if (!IsAlpha(subtags[0]) || subtags[0].size() < 2 || subtags[0].size() > 3) return invalid();
  tag.language_ = Lower(subtags[i++]);
  std::vector<std::string> parts{tag.language_};
  // Extended language subtags go into the canonical text only; Language() stays the first subtag,
  // so "zh-yue" has the language "zh".
  for (int n = 0; n < 3 && i < subtags.size() && subtags[i].size() == 3 && IsAlpha(subtags[i]);
       ++n) {
    parts.push_back(Lower(subtags[i++]));
  }
  if (i < subtags.size() && subtags[i].size() == 4 && IsAlpha(subtags[i])) {
    tag.script_ = Lower(subtags[i++]);
    tag.script_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag.script_[0])));
    parts.push_back(tag.script_);
  }
  // Three letters would have been taken as an extended language above, so a region is two letters
  // or three digits.
  if (i < subtags.size() && ((subtags[i].size() == 2 && IsAlpha(subtags[i])) ||
                             (subtags[i].size() == 3 && IsDigit(subtags[i])))) {
    tag.region_ = Upper(subtags[i++]);
    parts.push_back(tag.region_);
  }
  if (!ParseTail(subtags, i, parts)) return invalid();
  // "ZH_hans_cn" has become the parts "zh", "Hans" and "CN" by now, joined as "zh-Hans-CN".
  for (const std::string& p : parts) tag.text_ += (tag.text_.empty() ? "" : "-") + p;
  return tag;
}

std::vector<AcceptEntry> ParseAcceptLanguage(std::string_view header) {
  std::vector<AcceptEntry> out;
  size_t start = 0;
  // The comparison includes the end so that an empty header or a trailing comma gives one empty
  // entry, which is skipped; after the last entry `start` is size + 1 and the loop stops.
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view entry = header.substr(start, comma - start);
    start = comma + 1;
    size_t semi = entry.find(';');
    std::string_view range = Trim(entry.substr(0, semi));
    if (range.empty()) continue;
    AcceptEntry e;
    // Without a parameter the quality keeps its default of 1. Otherwise everything after the first
    // semicolon must form a single quality parameter, or the entry is dropped.
    if (semi != std::string_view::npos) {
      std::optional<double> q = ParseQuality(entry.substr(semi + 1));
      if (!q) continue;
      e.quality = *q;
    }
    if (e.quality <= 0) continue;
    if (range != "*") {
      auto tag = LanguageTag::Parse(range);
      if (!tag) continue;
      e.tag = std::move(*tag);
    }
    out.push_back(std::move(e));
  }
  // The sort has to be stable to keep ties in order: "de;q=0.5, fr, en;q=0.5" becomes fr, de, en.
  std::stable_sort(out.begin(), out.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    return a.quality > b.quality;
  });
  return out;
}

// One pass serves all three preferences: an exact match returns at once, while the weaker
// candidates are only remembered, since a better one may still follow.
std::optional<LanguageTag> MatchOne(const LanguageTag& wanted,
                                    const std::vector<LanguageTag>& supported) {
  const LanguageTag* prefix = nullptr;
  const LanguageTag* same_language = nullptr;
  for (const LanguageTag& s : supported) {
    const std::string& w = wanted.String();
    const std::string& t = s.String();
    if (w == t) return s;
    // The "-" check makes the prefix end at a subtag boundary, so "den" does not extend "de"; the
    // size check comes first to keep w[t.size()] within the text.
    bool extends = w.size() > t.size() && w.compare(0, t.size(), t) == 0 && w[t.size()] == '-';
    // For "zh-Hans-CN", a supported "zh-Hans" (7 characters) replaces "zh" (2), whichever comes
    // first in the list.
    if (extends && (prefix == nullptr || t.size() > prefix->String().size())) prefix = &s;
    if (same_language == nullptr && s.Language() == wanted.Language()) same_language = &s;
  }
  if (prefix != nullptr) return *prefix;
  if (same_language != nullptr) return *same_language;
  return std::nullopt;
}

std::optional<LanguageTag> MatchAcceptLanguage(std::string_view header,
                                               const std::vector<LanguageTag>& supported) {
  // The wildcard case below calls front(), which needs a non-empty list.
  if (supported.empty()) return std::nullopt;
  for (const AcceptEntry& e : ParseAcceptLanguage(header)) {
    if (!e.tag) return supported.front();
    if (auto m = MatchOne(*e.tag, supported)) return m;
  }
  return std::nullopt;
}

}  // namespace errors::i18n
