#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/util/ids.h"

namespace util {
namespace {

TEST(IdsTest, ObjectIdsAreUniqueOrderedHexWithTheCurrentTimestamp) {
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewObjectID();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
    EXPECT_TRUE(seen.insert(id).second);
    if (!prev.empty()) EXPECT_EQ(id.substr(8, 10), prev.substr(8, 10)) << "per-process part changed";
    prev = id;
  }
  long secs = std::stol(prev.substr(0, 8), nullptr, 16);
  EXPECT_NEAR(secs, std::time(nullptr), 5);
}

TEST(IdsTest, UuidsHaveTheirVersionDigit) {
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::regex v1("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(NewUUID(), v4));
  EXPECT_TRUE(std::regex_match(NewUUIDv1(), v1));
  EXPECT_NE(NewUUID(), NewUUID());
}

TEST(JsonTest, EscapesHtmlSensitiveCharactersAndSortsMapKeys) {
  nlohmann::json doc = {{"b", "<a href='x'>&</a>"}, {"a", 1}};
  EXPECT_EQ(base::WriteJSON(doc), R"({"a":1,"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xE2\x80\xA8";
  EXPECT_EQ(base::WriteJSON(ordered), R"({"z":1,"a":"\u2028"})");
}

struct Src {
  std::string name;
  int count = 0;
};
void to_json(nlohmann::json& j, const Src& s) { j = {{"name", s.name}, {"count", s.count}}; }
struct Dst {
  int count = 0;
};
void from_json(const nlohmann::json& j, Dst& d) { j.at("count").get_to(d.count); }
struct Strict {
  std::string missing;
};
void from_json(const nlohmann::json& j, Strict& d) { j.at("missing").get_to(d.missing); }

struct Unwritable {};
void to_json(nlohmann::json&, const Unwritable&) { throw std::runtime_error("cannot write"); }

TEST(JsonTest, CopyByJsonCopiesThroughJsonAndNamesEachFailure) {
  Src src{"n", 7};
  Dst dst;
  ASSERT_TRUE(base::CopyByJson(&src, &dst).has_value());
  EXPECT_EQ(dst.count, 7);

  EXPECT_EQ(base::CopyByJson(&src, static_cast<Dst*>(nullptr)).error().Text(), "dst cannot be nil");
  EXPECT_EQ(base::CopyByJson(static_cast<Src*>(nullptr), &dst).error().Text(), "src cannot be nil");
  Strict strict;
  auto err = base::CopyByJson(&src, &strict);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text().rfind("unable to unmarshal into dst: ", 0), 0u) << err.error().Text();
  Unwritable bad;
  auto err2 = base::CopyByJson(&bad, &dst);
  ASSERT_FALSE(err2.has_value());
  EXPECT_EQ(err2.error().Text(), "unable to marshal src: cannot write");
}

}  // namespace
}  // namespace util
