// The message catalogue: localized message texts read from YAML files, one file per language.
//
// A locale directory holds files named "<language tag>.yaml" (zh.yaml, en.yaml, zh-CN.yaml). Each
// file maps message ids to texts; the id of an error's message is its code in decimal:
//
//   130010012: 未找到运行的驱动服务
//   130010040: "未查询到 {{.table}} 设备 {{.id}} 记录"
//   130010031:
//     description: shown when an instance cannot be restarted   # ignored
//     other: "执行实例 {{.id}} 重载错误"
//   group:            # a map without "other" nests ids: this one is "group.name"
//     name: text
//
// Texts are message templates (errors/message_template.h) filled with the error's data. A
// catalogue is read once at start and is read-only afterwards, so any task may use it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "errors/language.h"
#include "errors/message_template.h"

namespace errors::i18n {

// The catalogue's default language: lookups fall back to it.
inline constexpr char kDefaultLanguage[] = "zh";

class Catalogue {
 public:
  // An empty catalogue: every lookup yields no text.
  Catalogue() = default;

  // Reads every entry of `dir` that is not a directory, in name order: the name without a
  // trailing ".yaml" must be a language tag, the content a YAML message file. A directory that
  // cannot be listed, a name that is no language tag, or a file that cannot be read or parsed
  // fails the load.
  static Result<Catalogue> LoadDir(const std::string& dir);

  // Adds the messages of one YAML document under `lang`; a message id seen before for the same
  // language is replaced. `source` names the document in errors.
  Status AddMessages(const LanguageTag& lang, std::string_view yaml, std::string_view source);

  // The languages added, in the order they were first added (name order for LoadDir).
  const std::vector<LanguageTag>& Languages() const { return languages_; }
  // True when messages were added under exactly this language (compared in canonical form).
  bool HasLanguage(std::string_view lang) const;

  // The text of message `id` in exactly language `lang`, filled with `data`; nullopt when absent.
  std::optional<std::string> Lookup(std::string_view lang, std::string_view id,
                                    const nlohmann::json& data) const;
  // The text of message `id` for a request in language `lang`: the loaded language that best
  // serves `lang` (errors/language.h MatchOne), then the default language; nullopt when neither
  // has the message.
  std::optional<std::string> Localize(std::string_view lang, std::string_view id,
                                      const nlohmann::json& data) const;
  // The request language for an Accept-Language header value (possibly empty): the best match
  // among the loaded languages, else the default language when loaded, else the first loaded
  // language; empty when none is loaded. "*" takes the default language too.
  std::string RequestLanguage(std::string_view accept_language) const;

 private:
  using Messages = std::map<std::string, MessageTemplate, std::less<>>;  // id -> text

  std::vector<LanguageTag> languages_;
  std::map<std::string, Messages, std::less<>> messages_;  // canonical language tag -> messages
};

}  // namespace errors::i18n
