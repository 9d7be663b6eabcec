#include "service/util/timex.h"

#include <cstdlib>
#include <ctime>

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

TEST(TimexUtcTest, WritesZForUtc) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace util
