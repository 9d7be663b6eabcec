// Properties of the time-text rule: a text that parses names a time in the four-digit years, and
// the texts the service writes for that time (RFC 3339 and "YYYY-MM-DD hh:mm:ss") parse back to
// the same second.
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/model/entity/convert.h"
#include "service/util/timex.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

std::string Micros(util::SystemTime t) { return std::to_string(t.time_since_epoch().count()); }

Finding CheckWrittenBack(const std::string& written, util::SystemTime want) {
  auto again = entity::ParseInputTime(written);
  if (!again) return "written text \"" + written + "\" does not parse: " + again.error().Text();
  if (*again != want) {
    return "written text \"" + written + "\" parses to " + Micros(*again) + ", not " + Micros(want);
  }
  return std::nullopt;
}

// The wall-clock time of "YYYY-MM-DD[ hh:mm:ss...]" as a count of seconds (no zone applied).
int64_t WallSeconds(std::string_view text) {
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(text.substr(at, len))); };
  using namespace std::chrono;
  const sys_days day =
      year(num(0, 4)) / month(unsigned(num(5, 2))) / ::std::chrono::day(unsigned(num(8, 2)));
  int64_t secs = day.time_since_epoch().count() * int64_t{86400};
  if (text.size() >= 19) secs += num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
  return secs;
}

}  // namespace

Finding CheckTimeText(std::string_view input) {
  auto t = entity::ParseInputTime(input);
  if (!t) return std::nullopt;
  // A fraction moves the time within its second only.
  const auto second = std::chrono::floor<std::chrono::seconds>(*t);
  if (*t - second >= std::chrono::seconds(1)) return "fraction beyond a second";
  // The local date of the text is a four-digit year; the instant may lie up to a zone offset
  // outside, which the formats below still write with four digits.
  const auto slack = std::chrono::hours(24);
  if (*t < util::SystemTime(std::chrono::milliseconds(util::kFirstUnixMillis)) - slack ||
      *t > util::SystemTime(std::chrono::milliseconds(util::kLastUnixMillis)) + slack) {
    return "parsed time " + Micros(*t) + " outside the four-digit years";
  }
  // The local clock shows the text's wall time, or an hour later when daylight saving skipped it.
  const std::string local = util::FormatDateTime(*t);
  const int64_t moved = WallSeconds(local) - WallSeconds(input);
  if (moved != 0 && moved != 3600) {
    return "\"" + std::string(input) + "\" reads as local \"" + local + "\"";
  }
  if (auto bad = CheckWrittenBack(entity::FormatTime(*t), second)) return bad;
  return CheckWrittenBack(util::FormatDateTime(*t), second);
}

}  // namespace fuzzing
