// Rendering of one log entry as a line: the text form or one JSON object.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

enum class LineFormat { kText, kJSON };

// The entry as one line without the line break. Both forms carry the time (RFC 3339, local time
// with milliseconds), the level, the message and the fields; a trailing line break of the message
// is dropped.
//   text: 2024-03-01T18:07:30.123+08:00 INFO  message version=v4.0.4 stack="a b\n\tframe"
//         The message is written as it is, with control characters escaped so that the entry
//         stays on one line; a field value is quoted (and escaped) when it is empty or holds
//         blanks, quotes, '=', backslashes or control characters.
//   json: {"time":"...","level":"info","msg":"message","version":"v4.0.4"}
//         A field named time, level or msg is written as "fields.<name>". Invalid UTF-8 is
//         replaced, so every line is valid JSON.
std::string FormatLine(LineFormat format, std::chrono::system_clock::time_point time,
                       LogLevel level, std::string_view msg, const Fields& fields);

// RFC 3339 local time with milliseconds, e.g. 2024-03-01T18:07:30.123+08:00.
std::string FormatTime(std::chrono::system_clock::time_point time);

}  // namespace logger
