// Next fire times: the search of a field schedule through local civil time, and the fixed
// interval of @every.
#include "service/cron/schedule.h"

#include <algorithm>
#include <ctime>
#include <optional>

namespace cron {
namespace {

// A local wall-clock time, month 1-12.
struct Civil {
  int year, month, day, hour, minute, second;
  bool operator==(const Civil&) const = default;
};

// Civil times that match the fields but do not exist or were already passed (daylight-saving
// transitions) are stepped over one second at a time; this bounds that walk.
constexpr int kMaxSkippedTimes = 20000;

std::optional<Civil> ToCivil(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int DaysIn(int year, int month) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      (std::chrono::year{year} / std::chrono::month{unsigned(month)} / last).day()));
}

// The earliest instant at which the local clock shows `c`; none when a daylight-saving jump
// skips it. Each daylight-saving hint is tried because a repeated time has two instants.
std::optional<std::time_t> FirstInstant(const Civil& c) {
  std::optional<std::time_t> best;
  for (int isdst : {-1, 0, 1}) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) || ToCivil(t) != c) continue;  // normalised away
    if (!best || t < *best) best = t;
  }
  return best;
}

void NextMonth(Civil* c) {
  *c = Civil{c->year, c->month + 1, 1, 0, 0, 0};
  if (c->month > 12) *c = Civil{c->year + 1, 1, 1, 0, 0, 0};
}
void NextDay(Civil* c) {
  *c = Civil{c->year, c->month, c->day + 1, 0, 0, 0};
  if (c->day > DaysIn(c->year, c->month)) NextMonth(c);
}
void NextHour(Civil* c) {
  *c = Civil{c->year, c->month, c->day, c->hour + 1, 0, 0};
  if (c->hour > 23) NextDay(c);
}
void NextMinute(Civil* c) {
  *c = Civil{c->year, c->month, c->day, c->hour, c->minute + 1, 0};
  if (c->minute > 59) NextHour(c);
}
void NextSecond(Civil* c) {
  ++c->second;
  if (c->second > 59) NextMinute(c);
}

}  // namespace

bool YearFilter::Allows(int year) const {
  switch (kind) {
    case Kind::kAny:
      return true;
    case Kind::kRange:
      return year >= first && year <= last;
    case Kind::kList:
      return years.contains(year);
  }
  return false;
}

int YearFilter::NextAllowed(int year) const {
  switch (kind) {
    case Kind::kAny:
      return year;
    case Kind::kRange:
      return year > last ? kLastYear + 1 : std::max(year, first);
    case Kind::kList: {
      auto it = years.lower_bound(year);
      return it == years.end() ? kLastYear + 1 : *it;
    }
  }
  return kLastYear + 1;
}

bool FieldSchedule::DayMatches(int y, int m, int d) const {
  using namespace std::chrono;
  if (last_day_only && d != DaysIn(y, m)) return false;
  const bool dom_ok = dom.bits.test(static_cast<size_t>(d));
  const auto date = std::chrono::year{y} / std::chrono::month{unsigned(m)} / day{unsigned(d)};
  const bool dow_ok = dow.bits.test(weekday{sys_days{date}}.c_encoding());
  // Both day fields restricted: either may match. Otherwise both must (a `*` matches anything).
  if (dom.star || dow.star) return dom_ok && dow_ok;
  return dom_ok || dow_ok;
}

Clock::time_point FieldSchedule::Next(Clock::time_point after) const {
  const auto never = Clock::time_point::max();
  const auto first_second =
      std::chrono::floor<std::chrono::seconds>(after) + std::chrono::seconds(1);
  auto start = ToCivil(static_cast<std::time_t>(first_second.time_since_epoch().count()));
  if (!start) return never;
  Civil c = *start;
  if (c.second > 59) NextMinute(&c);  // a leap second shown by the zone
  const int limit =
      years.kind == YearFilter::Kind::kAny ? std::min(c.year + kSearchYears, kLastYear) : kLastYear;
  for (int skipped = 0; skipped < kMaxSkippedTimes; ++skipped) {
    // Walk forward to the first civil time that matches every field.
    for (;;) {
      if (c.year > limit) return never;
      if (!years.Allows(c.year)) {
        c = Civil{years.NextAllowed(c.year), 1, 1, 0, 0, 0};
      } else if (!month.bits.test(static_cast<size_t>(c.month))) {
        NextMonth(&c);
      } else if (!DayMatches(c.year, c.month, c.day)) {
        NextDay(&c);
      } else if (!hour.bits.test(static_cast<size_t>(c.hour))) {
        NextHour(&c);
      } else if (!minute.bits.test(static_cast<size_t>(c.minute))) {
        NextMinute(&c);
      } else if (!second.bits.test(static_cast<size_t>(c.second))) {
        NextSecond(&c);
      } else {
        break;
      }
    }
    // A repeated local time fires at its first instant only, so a time whose first instant is
    // not after `after` has had its turn.
    const auto instant = FirstInstant(c);
    if (instant && Clock::from_time_t(*instant) > after) return Clock::from_time_t(*instant);
    NextSecond(&c);
  }
  return never;
}

Clock::time_point EverySchedule::Next(Clock::time_point after) const {
  if (after > Clock::time_point::max() - interval_) return Clock::time_point::max();
  return after + interval_;
}

}  // namespace cron
