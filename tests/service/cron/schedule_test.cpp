// Expressions as AddFuncExt reads them: fire-time sequences from fixed local start times
// (including daylight-saving transitions), @every durations and the errors of bad expressions.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/cron/cron.h"
#include "service/cron/schedule.h"

namespace cron {
namespace {

// Sets the process's local zone for one test and restores the previous one.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again, so that the conversions in Local and Show use the new
    // zone. The zone belongs to the whole process, not to one thread.
    tzset();
  }
  ~ScopedZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    // Without this second call the library could go on using the test's zone after TZ is restored.
    tzset();
  }

 private:
  // Stays empty when TZ was not set, which tells the destructor to remove the variable.
  std::string old_;
};

// "YYYY-MM-DD hh:mm:ss" read as local time, or with a UTC offset after it (" -0400") when the
// local time alone is ambiguous.
Clock::time_point Local(const std::string& text) {
  // Zeroed first because strptime fills in only the fields its format names.
  std::tm tm{};
  // Returns the first character it did not read, or null when the text does not match. What
  // remains is either nothing or the UTC offset.
  const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << text;
  if (rest != nullptr && *rest != '\0') {
    EXPECT_NE(strptime(rest, " %z", &tm), nullptr) << text;
    const long offset = tm.tm_gmtoff;  // timegm resets it
    // timegm reads the fields as if they were UTC, so the offset has to be taken off. For 01:59:58
    // -0400 the offset is -14400 seconds, and subtracting it gives 05:59:58 UTC.
    return Clock::from_time_t(timegm(&tm) - offset);
  }
  // A negative value lets mktime find out whether daylight saving applies. The zero left from
  // above would claim standard time and shift summer times by an hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// Local time with its UTC offset, or "never".
std::string Show(Clock::time_point t) {
  // The maximum marks a schedule with no further fire time. It is not a date that can be printed,
  // so it is caught before the conversion.
  if (t == Clock::time_point::max()) return "never";
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // The offset tells apart the two passes through a repeated hour, which look the same by wall
  // clock alone. The result takes 25 characters, well within the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// A list ending in "never" also claims that the schedule runs out there. Other lists check only
// the first few fire times.
struct FireCase {
  const char* expr;
  const char* start;
  std::vector<std::string> fires;  // successive fire times, each asked from the previous one
};

// Runs one case from parsing to comparison. A failed ASSERT leaves only this function, so the
// caller's loop still tries the remaining cases. The zone must be set before the call, since both
// the start and the printed times are local.
void ExpectFires(const FireCase& c) {
  SCOPED_TRACE(c.expr);
  auto schedule = ParseExt(c.expr);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().Text();
  Clock::time_point t = Local(c.start);
  std::vector<std::string> got;
  // Stops once "never" has been recorded, so Next is not asked to continue from the maximum. A
  // schedule that runs out too early leaves a shorter list, and the comparison fails.
  for (size_t i = 0; i < c.fires.size() && t != Clock::time_point::max(); ++i) {
    // Each answer is the next question, so Next must return a time strictly later than the one it
    // is given; otherwise the same time would repeat.
    t = (*schedule)->Next(t);
    got.push_back(Show(t));
  }
  EXPECT_EQ(got, c.fires);
}

TEST(ScheduleTest, FireTimesFollowTheFields) {
  ScopedZone zone("Asia/Shanghai");  // no daylight saving; 2026-03-10 is a Tuesday
  const FireCase cases[] = {
      {"*/15 * * * * *",
       "2026-03-10 10:20:30",
       {"2026-03-10 10:20:45 +0800", "2026-03-10 10:21:00 +0800", "2026-03-10 10:21:15 +0800"}},
      {"0 */20 * * * *",
       "2026-03-10 10:20:30",
       {"2026-03-10 10:40:00 +0800", "2026-03-10 11:00:00 +0800"}},
      {"10/20 * * * * *",
       "2026-03-10 10:20:30",
       {"2026-03-10 10:20:50 +0800", "2026-03-10 10:21:10 +0800", "2026-03-10 10:21:30 +0800"}},
      {"5-7 0 12 * * *",
       "2026-03-10 10:20:30",
       {"2026-03-10 12:00:05 +0800", "2026-03-10 12:00:06 +0800", "2026-03-10 12:00:07 +0800",
        "2026-03-11 12:00:05 +0800"}},
      {"0 0 1-10/3 * * *",
       "2026-03-10 10:20:30",
       {"2026-03-11 01:00:00 +0800", "2026-03-11 04:00:00 +0800", "2026-03-11 07:00:00 +0800",
        "2026-03-11 10:00:00 +0800", "2026-03-12 01:00:00 +0800"}},
      {"0 0 8,18 * * *",
       "2026-03-10 10:20:30",
       {"2026-03-10 18:00:00 +0800", "2026-03-11 08:00:00 +0800"}},
      {"0 30 9 * * MON-fri",
       "2026-03-12 10:20:30",
       {"2026-03-13 09:30:00 +0800", "2026-03-16 09:30:00 +0800"}},
      {"0 0 0 1 jan,JUL ?",
       "2026-03-10 10:20:30",
       {"2026-07-01 00:00:00 +0800", "2027-01-01 00:00:00 +0800"}},
      {"0 0 12 ? * sun",
       "2026-03-10 10:20:30",
       {"2026-03-15 12:00:00 +0800", "2026-03-22 12:00:00 +0800"}},
      {"0 0 12 * * 7", "2026-03-10 10:20:30", {"2026-03-15 12:00:00 +0800"}},
      {"0 0 12 * * 5/1",
       "2026-03-12 10:20:30",  // Friday to Saturday, not on to Sunday
       {"2026-03-13 12:00:00 +0800", "2026-03-14 12:00:00 +0800", "2026-03-20 12:00:00 +0800"}},
      // Both day fields restricted: Fridays or the 13th. One of them `*`: both must match.
      {"0 0 0 13 * FRI",
       "2026-03-10 10:20:30",
       {"2026-03-13 00:00:00 +0800", "2026-03-20 00:00:00 +0800", "2026-03-27 00:00:00 +0800",
        "2026-04-03 00:00:00 +0800", "2026-04-10 00:00:00 +0800", "2026-04-13 00:00:00 +0800"}},
      {"0 0 0 */10 * *",
       "2026-03-10 10:20:30",
       {"2026-03-11 00:00:00 +0800", "2026-03-21 00:00:00 +0800", "2026-03-31 00:00:00 +0800",
        "2026-04-01 00:00:00 +0800"}},
      {"@hourly",
       "2026-03-10 10:20:30",
       {"2026-03-10 11:00:00 +0800", "2026-03-10 12:00:00 +0800"}},
      {"@daily", "2026-03-10 10:20:30", {"2026-03-11 00:00:00 +0800", "2026-03-12 00:00:00 +0800"}},
      {"@every 90s",
       "2026-03-10 10:20:30",
       {"2026-03-10 10:22:00 +0800", "2026-03-10 10:23:30 +0800"}},
      {"@every 1h30m", "2026-03-10 10:20:30", {"2026-03-10 11:50:30 +0800"}},
      {"0 0 0 30 2 *", "2026-03-10 10:20:30", {"never"}},
      // The last day of the month: leap and common February, 31- and 30-day months.
      {"0 0 1 L * ? *",
       "2028-02-10 00:00:00",
       {"2028-02-29 01:00:00 +0800", "2028-03-31 01:00:00 +0800", "2028-04-30 01:00:00 +0800"}},
      {"0 0 1 L * ? *",
       "2026-02-01 00:00:00",
       {"2026-02-28 01:00:00 +0800", "2026-03-31 01:00:00 +0800", "2026-04-30 01:00:00 +0800"}},
      {"0 0 1 L * MON *",
       "2026-03-10 10:20:30",
       {"2026-08-31 01:00:00 +0800", "2026-11-30 01:00:00 +0800"}},
      // Year fields.
      {"0 0 0 1 */6 ? 2030-2031",
       "2026-03-10 10:20:30",
       {"2030-01-01 00:00:00 +0800", "2030-07-01 00:00:00 +0800", "2031-01-01 00:00:00 +0800",
        "2031-07-01 00:00:00 +0800", "never"}},
      {"0 0 12 25 12 ? 2029,x,2027",
       "2026-03-10 10:20:30",
       {"2027-12-25 12:00:00 +0800", "2029-12-25 12:00:00 +0800", "never"}},
      {"0 0 0 * * ? 2020,2024", "2026-03-10 10:20:30", {"never"}},
      {"0 0 0 1 1 ? *",
       "2026-03-10 10:20:30",
       {"2027-01-01 00:00:00 +0800", "2028-01-01 00:00:00 +0800"}},
      {"0 0 0 1 1 ? 2030-2031-2032", "2026-03-10 10:20:30", {"2027-01-01 00:00:00 +0800"}},
      {"0 0 0 1 1 ? 2031-2030", "2026-03-10 10:20:30", {"never"}},
  };
  for (const FireCase& c : cases) ExpectFires(c);
}

TEST(ScheduleTest, DaylightSavingNeitherSkipsIntoLoopsNorFiresTwice) {
  // New York, 2026: clocks go 02:00 -> 03:00 on 8 March and 02:00 -> 01:00 on 1 November.
  ScopedZone zone("America/New_York");
  // In spring, 03:00:00 -0400 is only one real second after 01:59:59 -0500. In autumn the repeated
  // hour is passed over even by schedules that fire every second or every hour: 02:00:00 -0500
  // follows 01:59:59 -0400 after 3601 real seconds, and the hourly run goes from 01:00 to 02:00
  // with two real hours between them. The start at 01:59:58 spells out its offset because that
  // local time occurs twice that day.
  const FireCase cases[] = {
      // 02:30 does not exist on 8 March: that day has no run.
      {"0 30 2 * * *",
       "2026-03-07 12:00:00",
       {"2026-03-09 02:30:00 -0400", "2026-03-10 02:30:00 -0400"}},
      {"* * * * * *",
       "2026-03-08 01:59:59",
       {"2026-03-08 03:00:00 -0400", "2026-03-08 03:00:01 -0400"}},
      // 01:30 happens twice on 1 November: it runs at the first one only.
      {"0 30 1 * * *",
       "2026-10-31 12:00:00",
       {"2026-11-01 01:30:00 -0400", "2026-11-02 01:30:00 -0500"}},
      {"0 0 * * * *",
       "2026-11-01 00:30:00",
       {"2026-11-01 01:00:00 -0400", "2026-11-01 02:00:00 -0500", "2026-11-01 03:00:00 -0500"}},
      {"* * * * * *",
       "2026-11-01 01:59:58 -0400",
       {"2026-11-01 01:59:59 -0400", "2026-11-01 02:00:00 -0500"}},
  };
  for (const FireCase& c : cases) ExpectFires(c);
}

TEST(ScheduleTest, EveryTakesGoDurations) {
  // Parts add up, so 1m0.5s is 60,000 + 500 = 60,500 ms, and a fraction may stand without a
  // leading digit. The escaped bytes are the UTF-8 micro sign, which means the same as the u in
  // us. Zero alone needs no unit. A negative duration parses here; it is @every that refuses it.
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {
      {"1h30m", std::chrono::minutes(90)},
      {"45s", std::chrono::seconds(45)},
      {"1.5h", std::chrono::minutes(90)},
      {"500ms", std::chrono::milliseconds(500)},
      {"1m0.5s", std::chrono::milliseconds(60'500)},
      {".25s", std::chrono::milliseconds(250)},
      {"2\xC2\xB5s", std::chrono::microseconds(2)},
      {"3us", std::chrono::microseconds(3)},
      {"-2m", -std::chrono::minutes(2)},
      {"0", std::chrono::nanoseconds(0)},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A number other than zero needs a unit, and a unit needs a number. The last text is well formed
  // but too large: 99999999999 hours is about 3.6e23 ns, while a signed 64-bit count ends near
  // 9.2e18.
  for (const char* bad : {"", "5", "5x", "h", "1.h2", "1..5s", "+", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(ScheduleTest, BadExpressionsAreRefusedWithTheirFault) {
  // L is accepted only together with a year field, so the six-field form reports it as an unknown
  // name. The seven-field form still has its other fields checked, as hour 25 shows. Names belong
  // to their field, so JAN is unknown among weekdays. Limits are inclusive: 7 passes as a weekday
  // and 8 does not.
  const struct {
    const char* expr;
    const char* fault;
  } cases[] = {
      {"0 0 * * *", "expected exactly 6 fields, found 5: \"0 0 * * *\""},
      {"", "expected exactly 6 fields, found 0"},
      {"0 0 0 1 1 ? 2030 x", "expected exactly 6 fields, found 8"},
      {"0 0 1 L * ?", "day of month field \"L\": unknown name or bad number \"L\""},
      {"60 * * * * *", "seconds field \"60\": 60 is above 59"},
      {"* 5-60 * * * *", "minutes field \"5-60\": 60 is above 59"},
      {"* * 24 * * *", "hours field \"24\": 24 is above 23"},
      {"0 0 0 0 * *", "day of month field \"0\": 0 is below 1"},
      {"0 0 0 1 13 *", "month field \"13\": 13 is above 12"},
      {"0 0 0 * * 8", "day of week field \"8\": 8 is above 7"},
      {"0 0 0 * FOO *", "month field \"FOO\": unknown name or bad number \"FOO\""},
      {"0 0 0 * * MON-JAN", "unknown name or bad number \"JAN\""},
      {"*/0 * * * * *", "seconds field \"*/0\": step must be a positive number"},
      {"1,,2 * * * * *", "seconds field \"1,,2\": empty value in list"},
      {"5-3 * * * * *", "range start 5 is beyond its end 3"},
      {"? * * * * *", "? is only allowed in the day fields"},
      {"1-2-3 * * * * *", "too many hyphens"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"0 0 25 L * ? 2030", "hours field \"25\": 25 is above 23"},
      {"@every 0s", "@every needs a positive duration"},
      {"@every -5s", "@every needs a positive duration"},
      {"@every 5x", "invalid duration \"5x\""},
      {"@fortnightly", "unknown named schedule: @fortnightly"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseExt(c.expr);
    ASSERT_FALSE(parsed.has_value()) << c.expr;
    // The fault is searched for anywhere in the message, so the wording around it may change
    // without breaking the test.
    EXPECT_NE(parsed.error().Text().find(c.fault), std::string::npos)
        << c.expr << " -> " << parsed.error().Text();
  }
}

}  // namespace
}  // namespace cron
