// Dynamic time ranges: relative time words and the rewriting of time entries in a filter. All
// calendar arithmetic is done on local wall-clock fields (weeks start on Monday).
#include "service/store/time_range.h"

#include <array>
#include <charconv>
#include <ctime>

#include "logger/logger.h"

namespace store {
namespace {

using util::SystemTime;
using Seconds = std::chrono::seconds;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

std::tm Local(SystemTime t) { return util::LocalFields(t); }

SystemTime FromLocal(std::tm tm) {
  // The fields may have been moved across a daylight saving change since they were read, so the
  // old flag is dropped and the conversion works out which offset applies.
  tm.tm_isdst = -1;
  return util::FromLocalFields(tm);
}

// Cuts `now` down to the start of its unit. The cases run from coarse to fine and fall through,
// each clearing its own field: for 2024-08-14 15:42:10, kQuarter turns month index 7 into 6, then
// the day becomes 1 and the time 00:00:00, giving 2024-07-01. Keep the order of the cases, or
// fields stay uncleared.
SystemTime StartOf(Unit u, SystemTime now) {
  std::tm tm = Local(now);
  switch (u) {
    case Unit::kSecond:
      return std::chrono::floor<Seconds>(now);
    case Unit::kYear:
      tm.tm_mon = 0;
      [[fallthrough]];
    case Unit::kQuarter:
      tm.tm_mon -= tm.tm_mon % 3;
      [[fallthrough]];
    case Unit::kMonth:
      tm.tm_mday = 1;
      [[fallthrough]];
    case Unit::kDay:
      tm.tm_hour = 0;
      [[fallthrough]];
    case Unit::kHour:
      tm.tm_min = 0;
      [[fallthrough]];
    case Unit::kMinute:
      tm.tm_sec = 0;
      break;
    case Unit::kWeek:
      // tm_wday counts from Sunday as 0, so this is the number of days since Monday: Monday gives
      // 0, Wednesday 2, Sunday 6. The day may fall to zero or below early in a month; the
      // conversion back has to carry that into the month before.
      tm.tm_mday -= (tm.tm_wday + 6) % 7;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      break;
  }
  return FromLocal(tm);
}

// `t` moved by n units; calendar units keep the local time of day.
SystemTime Add(Unit u, SystemTime t, int64_t n) {
  // Seconds, minutes and hours have a fixed length and are added to the instant itself. Longer
  // units go through the calendar fields, since a day with a clock change does not last 24 hours.
  switch (u) {
    case Unit::kSecond:
      return t + Seconds(n);
    case Unit::kMinute:
      return t + Seconds(n * 60);
    case Unit::kHour:
      return t + Seconds(n * 3600);
    default:
      break;
  }
  // The calendar fields hold whole seconds only, so the fraction is set aside and added back at
  // the end.
  auto sub = t - std::chrono::floor<Seconds>(t);
  std::tm tm = Local(t);
  switch (u) {
    case Unit::kDay:
      tm.tm_mday += static_cast<int>(n);
      break;
    case Unit::kWeek:
      // ParseCount limits counts to 100000 either way, so the product is at most 700000 and fits
      // an int.
      tm.tm_mday += static_cast<int>(n * 7);
      break;
    case Unit::kMonth:
      tm.tm_mon += static_cast<int>(n);
      break;
    case Unit::kQuarter:
      tm.tm_mon += static_cast<int>(n * 3);
      break;
    default:
      tm.tm_year += static_cast<int>(n);
      break;
  }
  return FromLocal(tm) + sub;
}

struct UnitWord {
  std::string_view word;
  Unit unit;
};
// No word here is the ending of another, so StripUnit finds the same unit whatever the order. A
// new word must keep to this or be placed before its shorter ending.
constexpr std::array<UnitWord, 8> kUnits = {{{"秒", Unit::kSecond},
                                             {"分", Unit::kMinute},
                                             {"时", Unit::kHour},
                                             {"天", Unit::kDay},
                                             {"周", Unit::kWeek},
                                             {"月", Unit::kMonth},
                                             {"季度", Unit::kQuarter},
                                             {"年", Unit::kYear}}};

std::optional<Unit> UnitOf(std::string_view word) {
  for (const auto& u : kUnits) {
    if (u.word == word) return u.unit;
  }
  return std::nullopt;
}

// Strips a unit word from the end of `text`.
std::optional<Unit> StripUnit(std::string_view* text) {
  for (const auto& u : kUnits) {
    if (text->ends_with(u.word)) {
      text->remove_suffix(u.word.size());
      return u.unit;
    }
  }
  return std::nullopt;
}

// A whole number with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> ParseCount(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars reads a minus sign but not a plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be used up, so "3x" fails as "" does.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // Counts beyond a few thousand years would overflow the calendar arithmetic.
  if (n > 100000 || n < -100000) return std::nullopt;
  return n;
}

using Range = std::pair<SystemTime, SystemTime>;

// Ranges include their start and exclude their end, so neighbouring ones meet without overlap. On
// Wednesday 2024-08-14 the week starts on the 12th, and "上周" gives the 5th up to the 12th.
std::optional<Range> FixedWord(std::string_view text, SystemTime now) {
  auto day = StartOf(Unit::kDay, now), week = StartOf(Unit::kWeek, now);
  auto year = StartOf(Unit::kYear, now);
  if (text == "今天") return Range{day, Add(Unit::kDay, day, 1)};
  if (text == "昨天") return Range{Add(Unit::kDay, day, -1), day};
  if (text == "明天") return Range{Add(Unit::kDay, day, 1), Add(Unit::kDay, day, 2)};
  if (text == "本周") return Range{week, Add(Unit::kWeek, week, 1)};
  if (text == "上周") return Range{Add(Unit::kWeek, week, -1), week};
  if (text == "今年") return Range{year, Add(Unit::kYear, year, 1)};
  if (text == "去年") return Range{Add(Unit::kYear, year, -1), year};
  if (text == "明年") return Range{Add(Unit::kYear, year, 1), Add(Unit::kYear, year, 2)};
  return std::nullopt;
}

// "now h": the current unit named by one letter.
std::optional<Range> NowWord(std::string_view text, SystemTime now) {
  // The letter is everything after the first blank and must match exactly, case included: "m" is
  // the minute, and there is no letter for day, month or quarter.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos ||
      text.substr(0, blank).find("now") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view letter = text.substr(blank + 1);
  std::optional<Unit> u;
  if (letter == "Y") u = Unit::kYear;
  if (letter == "h") u = Unit::kHour;
  if (letter == "m") u = Unit::kMinute;
  if (letter == "w") u = Unit::kWeek;
  if (letter == "s") u = Unit::kSecond;
  if (!u) return std::nullopt;
  auto start = StartOf(*u, now);
  return Range{start, Add(*u, start, 1)};
}

}  // namespace

// Tries the fixed words, then the "now" form, then "当前" with a unit, and last "前" or "后" with a
// count and a unit. An empty result with `bad_count` untouched means that the text is no relative
// range; `bad_count` is set only once a unit was recognised but its count was unusable. It may be
// null.
std::optional<Range> RelativeRange(std::string_view text, SystemTime now, std::string* bad_count) {
  if (auto r = FixedWord(text, now)) return r;
  if (auto r = NowWord(text, now)) return r;
  constexpr std::string_view kCurrent = "当前", kBefore = "前", kAfter = "后";
  if (text.starts_with(kCurrent)) {
    auto u = UnitOf(text.substr(kCurrent.size()));
    if (!u) return std::nullopt;
    // The current second starts at `now` itself and is not cut to a whole second as the other
    // units are.
    if (*u == Unit::kSecond) return Range{now, now + Seconds(1)};
    auto start = StartOf(*u, now);
    return Range{start, Add(*u, start, 1)};
  }
  bool before = text.starts_with(kBefore);
  if (!before && !text.starts_with(kAfter)) return std::nullopt;
  std::string_view rest = text.substr(before ? kBefore.size() : kAfter.size());
  bool from_now = rest.ends_with(kCurrent);
  // The "当前" ending has to go first, because StripUnit looks for the unit at the very end of the
  // text.
  if (from_now) rest.remove_suffix(kCurrent.size());
  auto u = StripUnit(&rest);
  if (!u) return std::nullopt;
  auto n = ParseCount(rest);
  if (!n) {
    if (bad_count)
      *bad_count = "strconv.Atoi: parsing \"" + std::string(rest) + "\": invalid syntax";
    return std::nullopt;
  }
  Range r;
  if (from_now) {
    // Measured from the moment itself: at 2024-08-14 15:42:10, "前3天当前" runs from 15:42:10 on the
    // 11th until now.
    r = before ? Range{Add(*u, now, -*n), now} : Range{now, Add(*u, now, *n)};
  } else {
    auto start = StartOf(*u, now);
    // Measured from the start of the current unit: on 2024-08-14, "前3天" covers the 11th to the
    // 13th without today, while "后3天" covers the 14th to the 16th, today included.
    r = before ? Range{Add(*u, start, -*n), start} : Range{start, Add(*u, start, *n)};
  }
  // A range reaching past the four-digit years cannot be written as a time text.
  if (!util::InFourDigitYears(r.first) || !util::InFourDigitYears(r.second)) {
    if (bad_count)
      *bad_count = "strconv.Atoi: parsing \"" + std::string(rest) + "\": value out of range";
    return std::nullopt;
  }
  return r;
}

// The fallback for callers that give no set of time columns; names must match exactly, case
// included.
bool IsTimeColumnName(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "time",        "endTime",     "printTime",   "startTime",         "createTime",
      "exportTime",  "handleTime",  "modifyTime",  "updateTime",        "confirmTime",
      "connectTime", "processTime", "timeoutTime", "createTime_default"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

namespace {

Value RewriteText(const std::string& text, SystemTime now) {
  std::string bad;
  // The order matters: relative words first, then a bad count, which is logged and leaves the text
  // as it was, then the empty text, which becomes a null value, and last an absolute time. Text
  // that fits none of these stays a string.
  if (auto r = RelativeRange(text, now, &bad)) {
    return Value(Value::Object{{"$gte", Value(r->first)}, {"$lt", Value(r->second)}});
  }
  if (!bad.empty()) {
    logger::Errorf("时间周期转数字失败:{}", bad);
    return Value(text);
  }
  if (text.empty()) return Value();
  if (auto t = util::ParseTimeText(text)) return Value(*t);
  return Value(text);
}

void RewriteEntries(Value::Object& obj, SystemTime now,
                    const std::set<std::string, std::less<>>* time_columns) {
  // Only values are replaced, never keys, so the map can be changed while it is walked.
  for (auto& [key, value] : obj) {
    bool timed = time_columns ? time_columns->contains(key) : IsTimeColumnName(key);
    if (!timed) continue;
    if (value.IsString()) {
      value = RewriteText(value.AsString(), now);
    } else if (value.IsObject()) {
      for (auto& [op, inner] : value.AsObject()) {
        // Goes one level down: a list or object under an operator is left as it is.
        if (inner.IsString()) inner = RewriteText(inner.AsString(), now);
      }
    }
  }
}

}  // namespace

void RewriteTimeRanges(Value::Object& filter, SystemTime now,
                       const std::set<std::string, std::less<>>* time_columns) {
  // The same `now` serves the whole filter, so all its ranges refer to one moment. The walk covers
  // the top level, the branches of "$or" and the entries of an "$and" inside such a branch, and
  // goes no deeper.
  RewriteEntries(filter, now, time_columns);
  auto it = filter.find("$or");
  if (it == filter.end() || !it->second.IsList()) return;
  for (auto& branch : it->second.AsList()) {
    if (!branch.IsObject()) continue;
    RewriteEntries(branch.AsObject(), now, time_columns);
    auto and_it = branch.AsObject().find("$and");
    if (and_it == branch.AsObject().end() || !and_it->second.IsList()) continue;
    for (auto& inner : and_it->second.AsList()) {
      if (inner.IsObject()) RewriteEntries(inner.AsObject(), now, time_columns);
    }
  }
}

}  // namespace store
