// The message files the service ships (configs/locales) against the code registry
// (errors/codes.h): every code has a text in each language, no file names a code the service
// never answers, and the Chinese catalogue repeats the registry's fixed messages exactly.
//
// The registry is read from the header's text, so a code added there without its texts fails
// here without anyone having to list it twice.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "errors/catalogue.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/support/test_env.h"

namespace errors {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(testsupport::SourcePath(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The registry as the header declares it: each `kCode<Name> = <code>` constant, and the fixed
// message `kMsg<Name>` of the same name where one exists ("" when none, or when it is a format
// that the raising code fills in).
std::map<int64_t, std::string> RegistryCodes() {
  const std::string header = ReadSource("errors/codes.h");
  std::map<std::string, std::string> messages;  // name -> text
  const std::regex message(R"(kMsg(\w+)\[\]\s*=\s*\"([^\"]*)\")");
  for (std::sregex_iterator it(header.begin(), header.end(), message), end; it != end; ++it) {
    messages[(*it)[1]] = (*it)[2];
  }
  std::map<int64_t, std::string> codes;
  const std::regex code(R"(kCode(\w+)\s*=\s*(\d+)\s*;)");
  for (std::sregex_iterator it(header.begin(), header.end(), code), end; it != end; ++it) {
    auto fixed = messages.find((*it)[1]);
    std::string text = fixed == messages.end() ? "" : fixed->second;
    if (text.find("{}") != std::string::npos) text.clear();
    codes[std::stoll((*it)[2])] = text;
  }
  // The predefined errors answer under codes of their own (400, 401, ...).
  for (const Error* e :
       {&ErrBadRequest(), &ErrNoPerm(), &ErrInvalidToken(), &ErrNotToken(), &ErrNotFound(),
        &ErrMethodNotAllow(), &ErrTooManyRequests(), &ErrInternalServer(),
        &ErrMiddlewareTooManyRequests(), &ErrTokenInvalid()}) {
    codes.try_emplace(ToResponse(*e).Code, "");
  }
  return codes;
}

// The message ids a shipped locale file defines, with their texts.
std::map<std::string, std::string> FileMessages(const std::string& file) {
  std::map<std::string, std::string> out;
  YAML::Node root = YAML::LoadFile(testsupport::SourcePath("configs/locales/" + file));
  for (const auto& item : root) out[item.first.as<std::string>()] = item.second.as<std::string>();
  return out;
}

TEST(LocaleCoverageTest, EveryRegisteredCodeHasAnEnglishText) {
  const auto codes = RegistryCodes();
  // The header parsed as expected: a code of each group and the predefined ones.
  for (int64_t known :
       {int64_t{100010001}, kCodeDriverAutoReloadSetup, kCodeEventRecordData, kCodeInstanceNotFound,
        kCodeInstructRecordListDecode, kCodeInstructRelationEmpty, int64_t{400}, int64_t{500}}) {
    EXPECT_TRUE(codes.contains(known)) << known;
  }
  ASSERT_TRUE(codes.contains(kCodeInstanceIdTaken) && codes.contains(kCodeDriverDeviceNotFound));
  EXPECT_EQ(codes.at(kCodeInstanceIdTaken), kMsgInstanceIdTaken);
  EXPECT_EQ(codes.at(kCodeDriverDeviceNotFound), "");  // a format: filled in when raised

  auto catalogue = i18n::Catalogue::LoadDir(testsupport::SourcePath("configs/locales"));
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  ASSERT_TRUE(catalogue->HasLanguage("en"));
  for (const auto& [code, fixed] : codes) {
    SCOPED_TRACE(code);
    auto text = catalogue->Lookup("en", std::to_string(code), nlohmann::json::object());
    ASSERT_TRUE(text.has_value()) << "configs/locales/en.yaml has no text for " << code;
    EXPECT_FALSE(text->empty());
  }
}

TEST(LocaleCoverageTest, FilesNameOnlyRegisteredCodes) {
  const auto codes = RegistryCodes();
  for (const char* file : {"en.yaml", "zh.yaml"}) {
    for (const auto& [id, text] : FileMessages(file)) {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+")) && codes.contains(std::stoll(id)))
          << file << " names " << id << ", which errors/codes.h does not register";
    }
  }
}

// Chinese is the registry's own language: a code with a fixed message shows that message, from
// zh.yaml or (without an entry) from the error itself; zh.yaml never changes it. Codes raised with
// their cause's text have that text in every language's detail, and Chinese shows it as message.
TEST(LocaleCoverageTest, ChineseTextsAreTheRegistrysFixedMessages) {
  const auto zh = FileMessages("zh.yaml");
  for (const auto& [code, fixed] : RegistryCodes()) {
    if (fixed.empty()) continue;
    auto entry = zh.find(std::to_string(code));
    if (entry != zh.end()) {
      EXPECT_EQ(entry->second, fixed) << code;
    }
  }
  // Every text zh.yaml holds is one of the registry's fixed messages.
  std::set<std::string> fixed_texts;
  for (const auto& [code, fixed] : RegistryCodes()) fixed_texts.insert(fixed);
  for (const auto& [id, text] : zh) EXPECT_TRUE(fixed_texts.contains(text)) << id << " " << text;
}

}  // namespace
}  // namespace errors
