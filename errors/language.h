// Language tags (BCP 47 form) and matching of an Accept-Language header against the languages a
// message catalogue holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace errors::i18n {

// A well-formed language tag in canonical case: language and extlang lower case ("zh"), script
// title case ("Hans"), region upper case ("CN", or three digits), variants, extensions and private
// use lower case. "-" and "_" both separate subtags; the canonical text uses "-". Tags are checked
// for form only, not against the registry of assigned subtags.
class LanguageTag {
 public:
  static Result<LanguageTag> Parse(std::string_view text);

  const std::string& String() const { return text_; }
  const std::string& Language() const { return language_; }
  const std::string& Script() const { return script_; }
  const std::string& Region() const { return region_; }

  bool operator==(const LanguageTag& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string language_;
  std::string script_;
  std::string region_;
};

// One entry of an Accept-Language header; `tag` is empty for the wildcard "*".
struct AcceptEntry {
  std::optional<LanguageTag> tag;
  double quality = 1;
};

// The acceptable entries of an Accept-Language header, best quality first (ties keep the header's
// order). Malformed entries and entries with quality 0 are left out.
std::vector<AcceptEntry> ParseAcceptLanguage(std::string_view header);

// The supported language that best serves `wanted`, or nullopt. In order of preference: the same
// tag; the longest supported tag that `wanted` extends ("zh" for "zh-Hans-CN"); the first
// supported tag with the same language ("en-GB" for "en-US").
std::optional<LanguageTag> MatchOne(const LanguageTag& wanted,
                                    const std::vector<LanguageTag>& supported);

// The supported language for an Accept-Language header: the entries are tried best quality first
// with MatchOne ("*" takes the first supported language); nullopt when none matches.
std::optional<LanguageTag> MatchAcceptLanguage(std::string_view header,
                                               const std::vector<LanguageTag>& supported);

}  // namespace errors::i18n
