// Text and JSON line rendering of log entries.
#include "logger/format.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace logger {
namespace {

// Each name is five characters wide, with WARN and INFO padded, so that messages in text lines
// start in the same column.
std::string_view TextLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
      return "PANIC";
    case LogLevel::kFatal:
      return "FATAL";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarning:
      return "WARN ";
    case LogLevel::kInfo:
      return "INFO ";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  // Reached only by a value outside the enumeration; it keeps the width of five.
  return "?????";
}

std::string_view JSONLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
      return "panic";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "unknown";
}

// Removes one line break at most: "done\n\n" becomes "done\n", and the break that is left is
// escaped when the line is rendered.
std::string_view TrimLineBreak(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

// Bytes from 0x80 up do not count as control characters, so multi-byte UTF-8 text passes through
// unescaped.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends `s` with control characters (and, when `quoted`, quotes and backslashes) escaped.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (char ch : s) {
    // Where char is signed, a byte such as 0xe4 would be negative and pass the `< 0x20` test; the
    // cast keeps it at 228.
    auto c = static_cast<unsigned char>(ch);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (IsControl(c)) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
}

// An empty value is quoted so that it shows as key="" and not as a bare key= followed by the next
// field.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || IsControl(c)) return true;
  }
  return false;
}

std::string TextLine(const std::string& time, LogLevel level, std::string_view msg,
                     const Fields& fields) {
  std::string out;
  // Only an estimate to save reallocations: 16 covers the level and its blanks, 24 is allowed for
  // each field. Longer lines still grow as needed.
  out.reserve(time.size() + msg.size() + 16 + fields.size() * 24);
  out += time;
  out += ' ';
  out += TextLevel(level);
  out += ' ';
  AppendEscaped(out, msg, false);
  for (const auto& [key, value] : fields) {
    out += ' ';
    AppendEscaped(out, key, false);
    out += '=';
    if (NeedsQuoting(value)) {
      out += '"';
      AppendEscaped(out, value, true);
      out += '"';
    } else {
      // No escaping is needed here, because NeedsQuoting has already ruled out control characters,
      // quotes and backslashes.
      out += value;
    }
  }
  return out;
}

std::string JSONLine(const std::string& time, LogLevel level, std::string_view msg,
                     const Fields& fields) {
  // The ordered variant keeps insertion order, so time, level and msg lead the line. If two fields
  // share a key, the later value replaces the earlier one in its place.
  nlohmann::ordered_json line;
  line["time"] = time;
  line["level"] = JSONLevel(level);
  line["msg"] = msg;
  for (const auto& [key, value] : fields) {
    // The entry's own keys are not overwritten by a field of the same name.
    bool reserved = key == "time" || key == "level" || key == "msg";
    line[reserved ? "fields." + key : key] = value;
  }
  // Indent -1 keeps the object on one line. With the default strict handler, dump would throw on
  // invalid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  // Floor rounds down for times before 1970 too, so the milliseconds left over stay within 0 to
  // 999; truncating towards zero would make them negative there.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  // The sign is taken before the offset is made positive, so that division and remainder work on a
  // positive number: -12600 seconds gives -210 minutes, then '-', 210 / 60 = 3 and 210 % 60 = 30,
  // written -03:30.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("{}.{:03}{}{:02}:{:02}", date, millis, sign, offset / 60, offset % 60);
}

std::string FormatLine(LineFormat format, std::chrono::system_clock::time_point time,
                       LogLevel level, std::string_view msg, const Fields& fields) {
  std::string stamp = FormatTime(time);
  msg = TrimLineBreak(msg);
  return format == LineFormat::kJSON ? JSONLine(stamp, level, msg, fields)
                                     : TextLine(stamp, level, msg, fields);
}

}  // namespace logger
