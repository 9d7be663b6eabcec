// Time texts: reading the API's input times and writing RFC 3339 times in the local zone, and the
// time points every outside time (texts, Unix counts) becomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace util {

// Microseconds since the Unix epoch: about 292,000 years each way, so that every four-digit year
// fits (the clock's own nanosecond time point ends in 2262). Outside times become one only
// through the functions below, which check the range.
using SystemTime = std::chrono::sys_time<std::chrono::microseconds>;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z as Unix milliseconds: the times written with
// a four-digit year.
inline constexpr int64_t kFirstUnixMillis = -62167219200000;
inline constexpr int64_t kLastUnixMillis = 253402300799999;

// The current time.
SystemTime Now();
// A count of Unix milliseconds (seconds); none outside [kFirstUnixMillis, kLastUnixMillis].
std::optional<SystemTime> FromUnixMillis(int64_t ms);
std::optional<SystemTime> FromUnixSeconds(int64_t secs);
// Whether `t` lies inside [kFirstUnixMillis, kLastUnixMillis].
bool InFourDigitYears(SystemTime t);

// Reads an input time text: the layout (date, date-time with blank or "T", optional fraction and
// offset or "Z") follows from the text's length; the wall-clock time is taken in the local zone
// and a zone designator in the text is matched but not applied. Fractions finer than a
// microsecond are dropped.
errors::Result<SystemTime> ParseTimeText(std::string_view text);

// The local wall-clock fields of `t`, and the time of local fields (normalised as mktime does,
// tm_isdst taken as given).
std::tm LocalFields(SystemTime t);
SystemTime FromLocalFields(std::tm tm);

// RFC 3339 with whole seconds and the local zone's numeric offset ("Z" when it is UTC).
std::string FormatRFC3339(SystemTime t);
// "YYYY-MM-DD hh:mm:ss" in the local zone.
std::string FormatDateTime(SystemTime t);

}  // namespace util
