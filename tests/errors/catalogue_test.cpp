/*
 * Checks the message catalogue, which loads one YAML file per language and returns texts by
 * language and message id. The fixture writes its locale files before each test, and the tests
 * load their own catalogue from them; failing loads and the case without Chinese use further
 * directories. Exact lookup, lookup with the Chinese fallback and the choice of a language from an
 * Accept-Language header are checked apart, since only the first reports a text missing from the
 * given language.
 */
#include "errors/catalogue.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace errors::i18n {
namespace {

namespace fs = std::filesystem;

// The stream closes on return, so the text is written out before a load reads it. The parent
// directory must exist, as an ofstream creates none.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A locale directory with Chinese, English and British English texts, a sub-directory that the
// load skips, and an empty file.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::TempDir();
    // One entry for each shape a message can take: plain text, a template with fields, a map whose
    // `other` holds the text, a group whose keys are joined by a dot (`http.noRoute`), and a key
    // without a value, which yields no text.
    Write(dir_ / "zh.yaml",
          "130010012: 未找到运行的驱动服务\n"
          "130010040: \"未查询到 {{.table}} 设备 {{.id}} 记录\"\n"
          "400: 请求错误\n"
          "130010031:\n"
          "  description: restart failure\n"
          "  other: 执行实例 {{.id}} 重载错误\n"
          "http:\n"
          "  noRoute: 没有路由\n"
          "empty:\n");
    // Lacks 130010040 on purpose of the exact lookup, which must then find nothing in "en".
    Write(dir_ / "en.yaml", "130010012: No running driver service\n400: Bad request\n");
    // Lacks 400, so a British request for it shows where the fallback goes: to Chinese, not to
    // "en".
    Write(dir_ / "en-gb.yaml", "130010012: No driver service running\n");
    Write(dir_ / "fr.yaml", "");
    fs::create_directory(dir_ / "archive");
    // A file name that is no language tag stops a load, so loading succeeds only if this directory
    // is not entered.
    Write(dir_ / "archive" / "not-a-tag!.txt", "ignored");
  }

  fs::path dir_;
};

TEST_F(CatalogueTest, LoadsEveryFileAndLooksUpByExactLanguage) {
  auto catalogue = Catalogue::LoadDir(dir_.string());
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  std::vector<std::string> langs;
  for (const auto& t : catalogue->Languages()) langs.push_back(t.String());
  // Name order of the files ("en-gb.yaml" < "en.yaml"), tags in canonical form.
  EXPECT_EQ(langs, (std::vector<std::string>{"en-GB", "en", "fr", "zh"}));
  EXPECT_TRUE(catalogue->HasLanguage("fr"));  // an empty file still loads its language
  EXPECT_TRUE(catalogue->HasLanguage("en-gb"));
  EXPECT_FALSE(catalogue->HasLanguage("de"));

  // Message 130010031 uses only `id`; the unused `table` does no harm, and the `description`
  // beside `other` is not returned.
  const nlohmann::json data = {{"table", "t1"}, {"id", "r7"}};
  EXPECT_EQ(catalogue->Lookup("zh", "130010040", data), "未查询到 t1 设备 r7 记录");
  EXPECT_EQ(catalogue->Lookup("zh", "130010031", data), "执行实例 r7 重载错误");
  EXPECT_EQ(catalogue->Lookup("zh", "http.noRoute", nullptr), "没有路由");
  EXPECT_EQ(catalogue->Lookup("en", "130010012", nullptr), "No running driver service");
  EXPECT_EQ(catalogue->Lookup("en", "130010040", data), std::nullopt);  // no fallback here
  EXPECT_EQ(catalogue->Lookup("zh", "empty", nullptr), std::nullopt);
  EXPECT_EQ(catalogue->Lookup("de", "400", nullptr), std::nullopt);
}

TEST_F(CatalogueTest, LocalizeTriesTheRequestLanguageThenChinese) {
  auto catalogue = Catalogue::LoadDir(dir_.string());
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  struct Case {
    const char* lang;
    const char* id;
    std::optional<std::string> want;
  };
  // Two steps are at work: the language is matched to a loaded one, then a text missing there is
  // taken from Chinese. "fr" is loaded but empty, "de" is not loaded and "not a tag" does not
  // parse, yet all three end at the Chinese text.
  const Case cases[] = {
      {"en-GB", "130010012", "No driver service running"},
      {"en-US", "130010012", "No running driver service"},  // matched to "en"
      {"en-GB", "400", "请求错误"},  // "en-GB" has no 400: the default language's text
      {"fr", "130010012", "未找到运行的驱动服务"},
      {"de", "130010012", "未找到运行的驱动服务"},
      {"not a tag", "400", "请求错误"},
      {"en", "999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.id);
    EXPECT_EQ(catalogue->Localize(c.lang, c.id, nullptr), c.want);
  }
  // Without any loaded language there is no default to fall back to.
  EXPECT_EQ(Catalogue().Localize("zh", "400", nullptr), std::nullopt);
}

TEST_F(CatalogueTest, RequestLanguageFromAcceptLanguage) {
  auto catalogue = Catalogue::LoadDir(dir_.string());
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  EXPECT_EQ(catalogue->RequestLanguage("zh-CN,zh;q=0.9,en;q=0.8"), "zh");
  // Quality beats header order: "en-US" counts as 1 against 0.5 for "en-GB", and is then shortened
  // to the loaded "en".
  EXPECT_EQ(catalogue->RequestLanguage("en-GB;q=0.5, en-US"), "en");
  // No match, no header or any language: the default language, although "en-GB" sorts first.
  EXPECT_EQ(catalogue->RequestLanguage("ja"), "zh");
  EXPECT_EQ(catalogue->RequestLanguage(""), "zh");
  EXPECT_EQ(catalogue->RequestLanguage("*"), "zh");
  // The wildcard at 0.5 is tried before "en-GB" at 0.1 and gives the default language.
  EXPECT_EQ(catalogue->RequestLanguage("en-GB;q=0.1, *;q=0.5"), "zh");
  EXPECT_EQ(Catalogue().RequestLanguage("zh"), "");

  // Without a Chinese file the first language in name order answers.
  fs::path dir = testsupport::TempDir();
  // Written before de.yaml, so the expected "de" follows from the names and not from the order of
  // creation.
  Write(dir / "fr.yaml", "400: Mauvaise requête\n");
  Write(dir / "de.yaml", "400: Ungültige Anfrage\n");
  auto without = Catalogue::LoadDir(dir.string());
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_EQ(without->RequestLanguage("ja"), "de");
  EXPECT_EQ(without->RequestLanguage("fr-CA"), "fr");
}

TEST_F(CatalogueTest, LoadFailuresStopTheLoad) {
  struct Case {
    const char* name;
    std::string content;
    const char* error_part;
  };
  const Case cases[] = {
      {"README", "x: y", "README: language tag \"README\" is not well-formed"},
      {"notes.txt", "x: y", "not well-formed"},
      {"de.yaml", "a: [unclosed", "de.yaml"},
      {"de.yaml", "- a\n- b\n", "not a map of messages"},
      {"de.yaml", "400: [a, b]\n", "message 400 is not a text"},
      {"de.yaml", "400: \"{{if .x}}\"\n", "message 400: template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(": ") + c.content);
    // Each case needs its own directory: the README of the first would make every later load fail
    // by itself.
    fs::path dir = testsupport::TempDir();
    // A valid file beside the bad one: a single bad file fails the whole load instead of being
    // skipped.
    Write(dir / "zh.yaml", "400: 请求错误\n");
    Write(dir / c.name, c.content);
    auto catalogue = Catalogue::LoadDir(dir.string());
    ASSERT_FALSE(catalogue);
    EXPECT_NE(catalogue.error().Text().find(c.error_part), std::string::npos)
        << catalogue.error().Text();
  }
  auto missing = Catalogue::LoadDir((dir_ / "no-such-dir").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("cannot list locale directory"), std::string::npos);
}

TEST(CatalogueAddTest, ABadDocumentAddsNothing) {
  Catalogue catalogue;
  auto zh = *LanguageTag::Parse("zh");
  ASSERT_TRUE(catalogue.AddMessages(zh, "1: one\n", "first"));
  // Message 1 is valid here and only message 2 has a bad template. That "one" survives shows that
  // nothing is stored until the whole document has passed.
  EXPECT_FALSE(catalogue.AddMessages(zh, "1: changed\n2: \"{{bad}}\"\n", "second"));
  EXPECT_EQ(catalogue.Lookup("zh", "1", nullptr), "one");
  ASSERT_TRUE(catalogue.AddMessages(zh, "1: replaced\n", "third"));
  EXPECT_EQ(catalogue.Lookup("zh", "1", nullptr), "replaced");
  // Adding to the same tag again replaces its messages without listing the language twice.
  EXPECT_EQ(catalogue.Languages().size(), 1u);
}

}  // namespace
}  // namespace errors::i18n
