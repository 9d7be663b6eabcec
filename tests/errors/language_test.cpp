/*
 * Checks language tags and their use in content negotiation: parsing a tag into canonical form and
 * subtags, reading an Accept-Language header into entries ordered by quality, and matching those
 * entries against a list of supported tags. The order of the supported list matters, because it
 * settles wildcards and ties between regions.
 */
#include "errors/language.h"

#include <gtest/gtest.h>

namespace errors::i18n {
namespace {

// Keeps the order given. Each text must be a well-formed tag, since the parse result is
// dereferenced unchecked.
std::vector<LanguageTag> Tags(std::initializer_list<const char*> texts) {
  std::vector<LanguageTag> out;
  for (const char* t : texts) out.push_back(*LanguageTag::Parse(t));
  return out;
}

TEST(LanguageTagTest, ParsesAndCanonicalizes) {
  struct Case {
    const char* in;
    const char* canonical;
    const char* language;
    const char* script;
    const char* region;
  };
  // Canonical case depends on the subtag: language lower, script capitalized, region upper, the
  // rest lower. Position counts too: the "CA" after the singleton "u" belongs to the extension, so
  // it becomes "ca" and the region stays "US".
  const Case cases[] = {
      {"zh", "zh", "zh", "", ""},
      {"EN", "en", "en", "", ""},
      {"zh-cn", "zh-CN", "zh", "", "CN"},
      {"zh_CN", "zh-CN", "zh", "", "CN"},
      {"en-us", "en-US", "en", "", "US"},
      {"ZH-hans-cn", "zh-Hans-CN", "zh", "Hans", "CN"},
      {"es-419", "es-419", "es", "", "419"},
      {"sl-ROZAJ-biske", "sl-rozaj-biske", "sl", "", ""},
      {"de-CH-1996", "de-CH-1996", "de", "", "CH"},
      {"zh-YUE", "zh-yue", "zh", "", ""},
      {"en-US-u-CA-gregory", "en-US-u-ca-gregory", "en", "", "US"},
      {"en-x-Private-A", "en-x-private-a", "en", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto tag = LanguageTag::Parse(c.in);
    ASSERT_TRUE(tag) << tag.error().Text();
    EXPECT_EQ(tag->String(), c.canonical);
    EXPECT_EQ(tag->Language(), c.language);
    EXPECT_EQ(tag->Script(), c.script);
    EXPECT_EQ(tag->Region(), c.region);
  }
}

TEST(LanguageTagTest, RejectsMalformedTags) {
  // Among the less obvious refusals are a second region, a repeated variant ("1996" twice), and a
  // singleton with nothing of its own after it ("en-u", or the "a" in "en-a-x-b").
  for (const char* in :
       {"", "z", "README", "zh.yaml", "zh-", "-zh", "zh--CN", "en-US-US", "de-1996-1996", "en-u",
        "en-a-x-b", "x-private", "123", "zh CN", "toolongsubtag", "中文"}) {
    SCOPED_TRACE(in);
    auto tag = LanguageTag::Parse(in);
    ASSERT_FALSE(tag);
    EXPECT_NE(tag.error().Text().find("is not well-formed"), std::string::npos);
  }
}

TEST(AcceptLanguageTest, OrdersByQualityAndDropsBadEntries) {
  auto entries =
      ParseAcceptLanguage(" fr;q=0.5, en-US , de;q=0, *;q=0.1, bad tag, ja;q=2, zh;q=0.9");
  // Four of seven entries remain: "de" has quality 0, "bad tag" does not parse and the 2 of "ja"
  // is out of range. "en-US" leads because a missing quality counts as 1.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tag->String(), "en-US");
  EXPECT_EQ(entries[1].tag->String(), "zh");
  EXPECT_EQ(entries[2].tag->String(), "fr");
  EXPECT_FALSE(entries[3].tag);  // the wildcard
  EXPECT_DOUBLE_EQ(entries[3].quality, 0.1);
}

TEST(AcceptLanguageTest, MatchesAgainstSupportedLanguages) {
  // "en" stands first so that the wildcard case has a definite answer.
  const auto supported = Tags({"en", "en-GB", "zh", "zh-Hant"});
  struct Case {
    const char* header;
    const char* want;  // "" for no match
  };
  const Case cases[] = {
      {"en-GB", "en-GB"},               // exact
      {"en-us", "en"},                  // longest supported prefix
      {"zh-Hant-TW", "zh-Hant"},        // longer prefix wins over "zh"
      {"zh-CN", "zh"},                  // prefix
      {"fr, en-AU;q=0.8", "en"},        // first entry unmatched, second by prefix
      {"ja;q=0.4, zh-TW;q=0.9", "zh"},  // quality order beats header order
      {"de, *;q=0.5", "en"},            // wildcard takes the first supported
      {"de, fr", ""},                   // nothing acceptable
      {"", ""},                         // no header
      {"en;q=0", ""},                   // explicitly not acceptable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto m = MatchAcceptLanguage(c.header, supported);
    EXPECT_EQ(m ? m->String() : "", c.want);
  }
  // Same language, other region: the first supported tag of that language.
  auto m = MatchOne(*LanguageTag::Parse("pt-BR"), Tags({"de", "pt-PT", "pt-AO"}));
  // No supported tag is a prefix of "pt-BR", so the language alone decides: "de" is passed over
  // and "pt-PT" comes before "pt-AO".
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "pt-PT");
  EXPECT_FALSE(MatchAcceptLanguage("en", {}));
}

}  // namespace
}  // namespace errors::i18n
