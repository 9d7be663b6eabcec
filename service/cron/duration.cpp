// Duration texts of @every: a sequence of decimal numbers, each with a unit ("1h30m", "1.5h",
// "500ms"), with an optional leading sign.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "service/cron/schedule.h"

namespace cron {
namespace {

// Adds up number and unit pairs in nanoseconds, so "1h30m" becomes 3600 s plus 1800 s.
// ParseDuration strips the sign, then reads digits and fraction itself and lets TakeUnit consume
// the unit, until the text is used up. The sign is applied only at the end, so the running total
// never falls.
constexpr std::pair<std::string_view, int64_t> kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The unit that `rest` starts with, longest first; 0 when none.
int64_t TakeUnit(std::string_view& rest) {
  // The whole run up to the next digit or dot must equal a unit. This keeps "ms" from being read
  // as "m", and it refuses "1h 30m", whose first run is "h" with a space.
  size_t len = 0;
  while (len < rest.size() && !IsDigit(rest[len]) && rest[len] != '.') ++len;
  const std::string_view unit = rest.substr(0, len);
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) {
      rest.remove_prefix(len);
      return scale;
    }
  }
  return 0;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  auto invalid = [&](std::string_view why) {
    return errors::Fail(errors::Error::Newf("invalid duration \"{}\": {}", text, why));
  };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid("empty");
  long double total = 0;  // nanoseconds
  while (!rest.empty()) {
    size_t int_len = 0;
    while (int_len < rest.size() && IsDigit(rest[int_len])) ++int_len;
    std::string_view number = rest.substr(0, int_len);
    rest.remove_prefix(int_len);
    size_t frac_len = 0;
    std::string_view fraction;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      while (frac_len < rest.size() && IsDigit(rest[frac_len])) ++frac_len;
      fraction = rest.substr(0, frac_len);
      rest.remove_prefix(frac_len);
    }
    // Either side of the dot may be missing: ".5s" and "1.s" pass, a lone "." does not.
    if (number.empty() && fraction.empty()) return invalid("expected a number");
    const int64_t scale = TakeUnit(rest);
    if (scale == 0) return invalid("missing or unknown unit");
    long double value = 0;
    for (char c : number) value = value * 10 + (c - '0');
    long double place = 1;
    // `place` shrinks to 0.1, 0.01 and so on, so "1.5h" gives 1 + 5 * 0.1 = 1.5 hours.
    for (char c : fraction) value += (c - '0') * (place /= 10);
    total += value * scale;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return invalid("out of range");
    }
  }
  // Rounds to the nearest nanosecond: "0.4ns" becomes 0, which @every then refuses as not
  // positive.
  const auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace cron
