// Time texts and time points. Input texts are read by a layout derived from their length; the
// wall-clock time they name is taken in the local zone. Conversions to and from the C library's
// calendar go through whole seconds (time_t), never through the clock's nanoseconds.
#include "service/util/timex.h"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace util {
namespace {

// Turns input texts into microsecond time points and time points back into text. ParseTimeText
// picks a layout from the text's length, has ReadBase fill a std::tm and ReadTail check what
// follows, then sends the fields through mktime in FromLocalFields; the fraction is added
// afterwards because std::tm has no place for it. The two formatters go the other way through
// LocalFields, which floors to whole seconds before asking localtime_r. The functions share no
// variables, but their results depend on the process's time zone.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Expects digits alone: ReadBase runs Digits on a field before converting it, and passes at most
// four characters, so the int cannot overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "+hh:mm" or "-hh:mm".
bool Offset(std::string_view s) {
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && Digits(s.substr(1, 2)) && s[3] == ':' &&
         Digits(s.substr(4, 2));
}

errors::Error ParseError(std::string_view text) {
  return errors::Error::Newf("parsing time \"{}\": does not match its layout", text);
}

// Reads "YYYY-MM-DD" followed, when `with_clock`, by `sep` and "hh:mm:ss".
bool ReadBase(std::string_view s, bool with_clock, char sep, std::tm* tm) {
  size_t want = with_clock ? 19 : 10;
  // The exact length is settled first, so the fixed indexes below stay inside the text.
  if (s.size() != want) return false;
  if (!Digits(s.substr(0, 4)) || s[4] != '-' || !Digits(s.substr(5, 2)) || s[7] != '-' ||
      !Digits(s.substr(8, 2))) {
    return false;
  }
  *tm = std::tm{};
  tm->tm_year = Num(s.substr(0, 4)) - 1900;
  tm->tm_mon = Num(s.substr(5, 2)) - 1;
  tm->tm_mday = Num(s.substr(8, 2));
  if (with_clock) {
    if (s[10] != sep || !Digits(s.substr(11, 2)) || s[13] != ':' || !Digits(s.substr(14, 2)) ||
        s[16] != ':' || !Digits(s.substr(17, 2))) {
      return false;
    }
    tm->tm_hour = Num(s.substr(11, 2));
    tm->tm_min = Num(s.substr(14, 2));
    tm->tm_sec = Num(s.substr(17, 2));
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays: "00" gives tm_mon -1 and "13" gives 12, and both
  // stop the condition early. A date without a clock passes the hour tests with the zeros set
  // above, which makes it midnight.
  if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > kDays[tm->tm_mon] ||
      tm->tm_hour > 23 || tm->tm_min > 59 || tm->tm_sec > 59) {
    return false;
  }
  int year = tm->tm_year + 1900;
  // kDays allows 29 for February, so the leap rule decides here: 2000-02-29 passes (divisible by
  // 400), 1900-02-29 does not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(tm->tm_mon == 1 && tm->tm_mday == 29 && !leap);
}

// Splits the part after the base into fraction digits and checks the zone designator.
bool ReadTail(std::string_view tail, size_t fraction_digits, std::string_view zone_ok,
              long* nanos) {
  *nanos = 0;
  if (fraction_digits > 0) {
    if (tail.empty() || tail[0] != '.' || !Digits(tail.substr(1, fraction_digits))) return false;
    std::string_view frac = tail.substr(1, fraction_digits);
    // Pads or cuts to nine digits: "25" becomes 250000000, and a tenth digit is ignored, so the
    // value stays below one second.
    for (size_t i = 0; i < 9; ++i) *nanos = *nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    tail.remove_prefix(1 + fraction_digits);
  }
  if (zone_ok == "Z") return tail == "Z";
  if (zone_ok == "offset") return Offset(tail);
  return tail.empty();
}

// Local fields from a count of seconds, without passing through the clock's nanoseconds.
std::tm LocalOf(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::time_t SecondsOf(SystemTime t) {
  // Floor, not a cast, because a cast rounds towards zero: -0.5 s must become second -1, not 0,
  // for times before 1970.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace

SystemTime Now() {
  // The floor is an explicit conversion; a finer clock reading does not convert to microseconds
  // implicitly.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::optional<SystemTime> FromUnixMillis(int64_t ms) {
  // Checked before the conversion, which multiplies by 1000 and could overflow for an arbitrary
  // int64_t.
  if (ms < kFirstUnixMillis || ms > kLastUnixMillis) return std::nullopt;
  return SystemTime(std::chrono::milliseconds(ms));
}

std::optional<SystemTime> FromUnixSeconds(int64_t secs) {
  if (secs < kFirstUnixMillis / 1000 || secs > kLastUnixMillis / 1000) return std::nullopt;
  return SystemTime(std::chrono::seconds(secs));
}

bool InFourDigitYears(SystemTime t) {
  return t >= SystemTime(std::chrono::milliseconds(kFirstUnixMillis)) &&
         t <= SystemTime(std::chrono::milliseconds(kLastUnixMillis));
}

errors::Result<SystemTime> ParseTimeText(std::string_view text) {
  std::tm tm{};
  long nanos = 0;
  const size_t n = text.size();
  bool ok = false;
  if (n == 10) {
    ok = ReadBase(text, false, ' ', &tm);
  } else if (n >= 19) {
    char sep = text.find('T') != std::string_view::npos ? 'T' : ' ';
    bool zulu = text.find('Z') != std::string_view::npos;
    ok = ReadBase(text.substr(0, 19), true, sep, &tm);
    std::string_view tail = text.substr(19);
    if (!zulu && n == 25) {
      ok = ok && ReadTail(tail, 0, "offset", &nanos);
    } else if (!zulu && n >= 27) {
      // 19 base characters, the point and a 6-character offset make 26, so the rest are fraction
      // digits: length 29 means three. With "Z" the fixed part is 21.
      ok = ok && ReadTail(tail, n - 26, "offset", &nanos);
    } else if (zulu && n == 20) {
      ok = ok && ReadTail(tail, 0, "Z", &nanos);
    } else if (zulu && n >= 22) {
      ok = ok && ReadTail(tail, n - 21, "Z", &nanos);
    } else {
      // Reached by a bare 19-character date-time, whose tail is empty, and by lengths that fit no
      // layout, whose tail is not. A fraction without a zone designator is therefore refused.
      ok = ok && tail.empty();
    }
  }
  if (!ok) return errors::Fail(ParseError(text));
  // Lets mktime work out whether daylight saving applies on that date; the 0 left by ReadBase
  // would claim standard time.
  tm.tm_isdst = -1;
  return FromLocalFields(tm) +
         std::chrono::floor<std::chrono::microseconds>(std::chrono::nanoseconds(nanos));
}

std::tm LocalFields(SystemTime t) { return LocalOf(SecondsOf(t)); }

SystemTime FromLocalFields(std::tm tm) {
  // mktime normalises its argument in place, which touches just this by-value copy.
  return SystemTime(std::chrono::seconds(std::mktime(&tm)));
}

std::string FormatRFC3339(SystemTime t) {
  const std::tm tm = LocalFields(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Seconds east of UTC at this very instant, so daylight saving is already included.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Split as a positive number, since / and % would give negative parts: -12600 becomes 12600 and
  // prints as "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatDateTime(SystemTime t) {
  const std::tm tm = LocalFields(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace util
