#include "service/util/timex.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace util {
namespace {

// Every case runs in a zone eight hours east of UTC, so a wrongly applied zone shows.
class TimexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimexTest, ReadsEveryLayoutAsLocalWallClock) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 in the local zone
  } cases[] = {
      {"2024-05-01", "2024-05-01T00:00:00+08:00"},
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00", "2024-05-01T08:30:00+08:00"},
      // The designator is matched but not applied: the wall clock stays 08:30 local.
      {"2024-05-01T08:30:00+02:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00.5+02:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00Z", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00.123Z", "2024-05-01T08:30:00+08:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339(*t), c.want) << c.text;
  }
}

TEST_F(TimexTest, RejectsTextsThatDoNotMatchTheirLayout) {
  for (const char* text : {"", "2024-5-1", "2024-05-01 8:30:00", "2024-13-01", "2023-02-29",
                           "2024-05-01T08:30:00+0200", "2024-05-01T08:30:00.Z",
                           "2024-05-01 08:30:00 trailing", "yesterday", "2024-05-01T08:30:00+aa:bb"}) {
    EXPECT_FALSE(ParseTimeText(text).has_value()) << text;
  }
}

TEST_F(TimexTest, KeepsFractionButWritesWholeSeconds) {
  auto t = ParseTimeText("2024-05-01 08:30:00.750+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() % 1000, 750);
  EXPECT_EQ(FormatDateTime(*t), "2024-05-01 08:30:00");
}

// Years past 2262 (where a 64-bit count of nanoseconds ends) are read and written as they are.
TEST_F(TimexTest, ReadsAndWritesFarYears) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2262-04-12", "2262-04-12T00:00:00+08:00"},
      {"2999-01-01 00:00:00", "2999-01-01T00:00:00+08:00"},
      {"2999-12-31T23:59:59.999999999Z", "2999-12-31T23:59:59+08:00"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59+08:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(FormatRFC3339(*t), c.want) << c.text;
  }
  auto a = ParseTimeText("2262-04-12 00:00:00");
  auto b = ParseTimeText("2999-01-01 00:00:00");
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  EXPECT_EQ(FormatDateTime(*b), "2999-01-01 00:00:00");
}

class TimexUtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimexUtcTest, WritesZForUtc) {
  EXPECT_EQ(FormatRFC3339(SystemTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(*ParseTimeText("0000-01-01")), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(*ParseTimeText("1000-06-15 12:00:00")), "1000-06-15T12:00:00Z");
}

// Unix counts become times only inside the four-digit years.
TEST_F(TimexUtcTest, UnixCountsAreBoundedToFourDigitYears) {
  struct Case {
    int64_t ms;
    const char* want;  // nullptr: no time
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1714523400123, "2024-05-01T00:30:00Z"},
      {32503679999000, "2999-12-31T23:59:59Z"},
      {kLastUnixMillis, "9999-12-31T23:59:59Z"},
      {kLastUnixMillis + 1, nullptr},
      {9223372036854775, nullptr},
      {std::numeric_limits<int64_t>::max(), nullptr},
      {kFirstUnixMillis, "0000-01-01T00:00:00Z"},
      {kFirstUnixMillis - 1, nullptr},
      {std::numeric_limits<int64_t>::min(), nullptr},
  };
  for (const auto& c : cases) {
    auto t = FromUnixMillis(c.ms);
    ASSERT_EQ(t.has_value(), c.want != nullptr) << c.ms;
    if (t) EXPECT_EQ(FormatRFC3339(*t), c.want) << c.ms;
  }
  EXPECT_EQ(FormatRFC3339(*FromUnixSeconds(32503679999)), "2999-12-31T23:59:59Z");
  EXPECT_FALSE(FromUnixSeconds(kLastUnixMillis / 1000 + 1).has_value());
  EXPECT_FALSE(FromUnixSeconds(std::numeric_limits<int64_t>::max()).has_value());
}

}  // namespace
}  // namespace util
