/*
 * Turns a local wall-clock text or an epoch instant into RFC 3339 text: both public functions
 * reduce their input to whole seconds and share one formatter, which reads the process's time
 * zone.
 */
#include "tests/e2e/local_time.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace e2e {
namespace {

std::string Format(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) throw std::runtime_error("localtime_r failed");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive: -12600 gives "-03:30".
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string LocalRFC3339(const std::string& local) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 3) {
    throw std::invalid_argument("not a local date-time: " + local);
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative flag makes mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return Format(std::mktime(&tm));
}

std::string UnixMillisRFC3339(int64_t ms) {
  // Rounds down before 1970 too: -1 gives -1, and -1000 also gives -1.
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return Format(static_cast<std::time_t>(secs));
}

}  // namespace e2e
