// The schedules behind CustomCron: field schedules (six cron fields, optionally narrowed to the
// last day of the month and to some years), fixed-interval schedules (@every), and the plain
// parser that reads six-field expressions and named schedules.
//
// Field schedules are searched in local civil time (localtime_r/mktime). A local time that does
// not exist (skipped by a daylight-saving jump) never fires; a local time that occurs twice (the
// repeated hour when clocks go back) fires once, at its first occurrence.
#pragma once

#include <bitset>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "errors/error.h"
#include "service/cron/cron.h"

namespace cron {

// Years are searched up to and including this one; later fire times count as none.
inline constexpr int kLastYear = 2199;
// A schedule without a year field that finds nothing within this many years never fires
// (e.g. "0 0 0 30 2 *").
inline constexpr int kSearchYears = 10;

// Which years a seven-field expression allows.
struct YearFilter {
  enum class Kind { kAny, kRange, kList };
  Kind kind = Kind::kAny;
  int first = 0, last = 0;  // kRange, inclusive
  std::set<int> years;      // kList

  bool Allows(int year) const;
  // The smallest allowed year >= `year`, or kLastYear + 1 when there is none.
  int NextAllowed(int year) const;
};

// One cron field after parsing: the values it matches and whether it was written as `*` or `?`
// (which matters for the day-of-month / day-of-week rule).
struct Field {
  std::bitset<64> bits;
  bool star = false;
};

class FieldSchedule final : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;  // dom 1-31, month 1-12, dow 0-6 (Sunday 0)
  bool last_day_only = false;                   // only on the last day of the month
  YearFilter years;

  Clock::time_point Next(Clock::time_point after) const override;

  // Whether the calendar day matches the day fields and the last-day rule.
  bool DayMatches(int year, int month, int day) const;
};

// Fires every `interval`, counted from the time it is asked about.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(Clock::duration interval) : interval_(interval) {}
  Clock::time_point Next(Clock::time_point after) const override;
  Clock::duration interval() const { return interval_; }

 private:
  Clock::duration interval_;
};

// Reads a six-field expression (fields separated by runs of blanks) or a named schedule.
errors::Result<std::shared_ptr<FieldSchedule>> ParseFields(const std::string& expr);
errors::Result<std::shared_ptr<const Schedule>> ParseStandard(const std::string& expr);

// Reads a duration such as "1h30m", "45s", "1.5h" or "500ms" (units ns, us, µs, ms, s, m, h; a
// leading sign allowed; "0" alone is zero).
errors::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);

}  // namespace cron
