// Start timestamps and their text.
#include "internal/flow/start.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace flow {
namespace {

TEST(StartTimestampTest, FractionIsTrimmed) {
  auto t = util::SystemTime(std::chrono::seconds(1715740200));
  std::string base = util::FormatRFC3339(t);
  // A whole second gets no fraction at all, not even a dot.
  EXPECT_EQ(FormatRFC3339Nano(t), base);
  std::string with = FormatRFC3339Nano(t + std::chrono::microseconds(120));
  // The first 19 characters are the date and time up to the seconds, and the rest is the zone. 120
  // microseconds is .000120, which loses its last zero.
  EXPECT_EQ(with, base.substr(0, 19) + ".00012" + base.substr(19));
}

TEST(StartTimestampTest, KeepsTheMillisecondAndVariesBelowIt) {
  auto now = util::SystemTime(std::chrono::seconds(1715740200) + std::chrono::milliseconds(123));
  std::set<std::string> seen;
  // The digits after .123 may number anywhere from none to six, because trailing zeros are
  // trimmed.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(\d{0,6})(Z|[+-]\d\d:\d\d))");
  for (int i = 0; i < 50; ++i) {
    std::string ts = StartTimestamp(now);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ts, m, form)) << ts;
    // Below the millisecond: at most 98 * 10000 + 9998 nanoseconds.
    std::string sub = m[1].str();
    // Padding on the right restores the trimmed zeros: "12" stands for 120000 nanoseconds, not 12.
    sub.resize(6, '0');
    EXPECT_LE(std::stol(sub), 989998);
    seen.insert(ts);
  }
  EXPECT_EQ(seen.size(), 50u);  // the counter tells successive starts apart
}

}  // namespace
}  // namespace flow
