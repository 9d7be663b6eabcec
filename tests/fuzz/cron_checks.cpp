// Properties of the cron parser and its fire-time search: the next fire time lies after the time
// asked about, falls on a local time that every field allows, and asking again from it moves on.
#include <chrono>
#include <ctime>
#include <string>

#include "service/cron/cron.h"
#include "service/cron/schedule.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

using cron::Clock;

std::string Seconds(Clock::time_point t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Whether the local time of `t` is one the field schedule allows.
Finding CheckFields(const cron::FieldSchedule& s, Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "fire time without local fields";
  const int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
  if (t != Clock::from_time_t(secs)) return "fire time not on a whole second";
  if (!s.second.bits.test(tm.tm_sec) || !s.minute.bits.test(tm.tm_min) ||
      !s.hour.bits.test(tm.tm_hour) || !s.month.bits.test(month) ||
      !s.DayMatches(year, month, tm.tm_mday) || !s.years.Allows(year)) {
    return "fire time " + Seconds(t) + " does not match the fields";
  }
  if (year > cron::kLastYear) return "fire time past the last year searched";
  return std::nullopt;
}

Finding CheckNext(const cron::Schedule& schedule, Clock::time_point after) {
  const auto never = Clock::time_point::max();
  const auto next = schedule.Next(after);
  if (next == never) return std::nullopt;
  if (next <= after) return "next " + Seconds(next) + " is not after " + Seconds(after);
  if (const auto* fields = dynamic_cast<const cron::FieldSchedule*>(&schedule)) {
    if (auto bad = CheckFields(*fields, next)) return bad;
  }
  const auto following = schedule.Next(next);
  if (following != never && following <= next) return "next does not move on from " + Seconds(next);
  return std::nullopt;
}

}  // namespace

Finding CheckCronExpression(std::string_view input) {
  auto schedule = cron::ParseExt(std::string(input));
  if (!schedule) return std::nullopt;
  // A time in a quiet stretch, one just before a daylight-saving jump forward (2024-03-31 02:00
  // local) and two inside the repeated hour (2024-10-27 02:30 local, first and second pass).
  for (int64_t secs : {1715768430, 1711846799, 1729989000, 1729992600}) {
    const auto after = Clock::from_time_t(secs) + std::chrono::milliseconds(250);
    if (auto bad = CheckNext(**schedule, after)) return "\"" + std::string(input) + "\": " + *bad;
  }
  return std::nullopt;
}

}  // namespace fuzzing
