// Time texts: reading the API's input times and writing RFC 3339 times in the local zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace util {

using SystemTime = std::chrono::system_clock::time_point;

// Reads an input time text: the layout (date, date-time with blank or "T", optional fraction and
// offset or "Z") follows from the text's length; the wall-clock time is taken in the local zone
// and a zone designator in the text is matched but not applied.
errors::Result<SystemTime> ParseTimeText(std::string_view text);

// RFC 3339 with whole seconds and the local zone's numeric offset ("Z" when it is UTC).
std::string FormatRFC3339(SystemTime t);
// "YYYY-MM-DD hh:mm:ss" in the local zone.
std::string FormatDateTime(SystemTime t);

}  // namespace util
