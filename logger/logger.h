// The process-wide logger: leveled, formatted logging with structured fields, written as text or
// JSON lines to standard output, standard error or a rotating file.
//
//   logger::Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", mode, version, pid);
//   logger::WithContext(ctx).Errorf("健康检查服务 {} 错误 {}", id, err.Text());
//   logger::Warnln("value:", 42);  // "value: 42"
//
// Until NewLogger runs, entries at information level and above go to standard error in the text
// form. Every function here may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "errors/error.h"

namespace logger {

// Severity of an entry; an entry is written when its level is at most the configured level.
enum class LogLevel : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The `Log` section of the configuration.
struct Settings {
  int Level = 4;             // lowest level written (see LogLevel)
  std::string Format{};      // "json" for JSON lines, anything else for text lines
  std::string Output{};      // "stdout", "stderr" or "file"; anything else keeps the current output
  std::string OutputFile{};  // base path of the rotating file for Output "file"
  int MaxAge = 0;            // minutes; rotated files older than this are deleted
  int RotationTime = 0;      // minutes; a new file every this many minutes (<= 0: one day)
  std::int64_t RotationSize = 0;  // bytes; also a new file at this size; 0: no size limit
  unsigned RotationCount = 0;     // keep at most this many files
  // Accepted and without effect.
  bool EnableHook = false;
  std::vector<std::string> HookLevels{};
  std::string Hook{};
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;
};

// Configures the process-wide logger: level, line format and output. Fails when the rotating file
// writer cannot be created; nothing is changed then. The clean-up flushes the output; the logger
// keeps working after it.
errors::Result<std::function<void()>> NewLogger(const Settings& settings);

// The level, read and written atomically.
void SetLevel(int level);
int GetLevel();
bool Enabled(LogLevel level);

// "json" selects JSON lines, every other value the text form.
void SetFormatter(std::string_view format);

// The program's version, written as `version` by WithContext when the context carries none.
void SetVersion(std::string version);

// Context values read by WithContext. Each is kept under a key known only to this package.
base::Context NewVersionContext(const base::Context& ctx, std::string version);
base::Context NewTraceIDContext(const base::Context& ctx, std::string trace_id);
base::Context NewUserIDContext(const base::Context& ctx, std::string user_id);
base::Context NewTagContext(const base::Context& ctx, std::string tag);
// Attaches an error whose detailed text (with its recorded stack) becomes the `stack` field.
base::Context NewStackContext(const base::Context& ctx, const errors::Error& err);

// One field of an entry: a name and its text.
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// An entry to be written with a set of fields.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  // A copy with one more field (replacing a field of the same name).
  Entry WithField(std::string key, std::string value) const;
  const Fields& fields() const { return fields_; }

  // Writes `msg` at `level` when that level is enabled.
  void Log(LogLevel level, std::string_view msg) const;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(LogLevel::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(LogLevel::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(LogLevel::kWarning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(LogLevel::kError, format, std::forward<Args>(args)...);
  }

  // The values, each in its "{}" form, joined with blanks.
  template <typename... Args>
  void Debugln(const Args&... args) const {
    Logln(LogLevel::kDebug, args...);
  }
  template <typename... Args>
  void Infoln(const Args&... args) const {
    Logln(LogLevel::kInfo, args...);
  }
  template <typename... Args>
  void Warnln(const Args&... args) const {
    Logln(LogLevel::kWarning, args...);
  }
  template <typename... Args>
  void Errorln(const Args&... args) const {
    Logln(LogLevel::kError, args...);
  }

 private:
  template <typename... Args>
  void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(level)) return;  // skip the formatting work of suppressed entries
    LogFormatted(level, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Logln(LogLevel level, const Args&... args) const {
    if (!Enabled(level)) return;
    fmt::memory_buffer buf;
    bool first = true;
    auto append = [&](const auto& value) {
      if (!first) buf.push_back(' ');
      first = false;
      fmt::format_to(std::back_inserter(buf), "{}", value);
    };
    try {
      (append(args), ...);
    } catch (const std::exception& e) {  // a value's formatter failed: logging never throws
      buf.clear();
      fmt::format_to(std::back_inserter(buf), "(log format error: {})", e.what());
    }
    Log(level, std::string_view(buf.data(), buf.size()));
  }
  // Formats and writes; a format failure is written in place of the message, never thrown.
  void LogFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) const;

  Fields fields_;
};

// An entry with the context's fields: `version` always; `trace_id`, `user_id` and `tag` when set
// to a non-empty text; `stack` when an error is attached. No other context value is written.
Entry WithContext(const base::Context& ctx);

// Package-level logging, without fields.
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Entry().Debugf(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Entry().Infof(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Entry().Warnf(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Entry().Errorf(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugln(const Args&... args) {
  Entry().Debugln(args...);
}
template <typename... Args>
void Infoln(const Args&... args) {
  Entry().Infoln(args...);
}
template <typename... Args>
void Warnln(const Args&... args) {
  Entry().Warnln(args...);
}
template <typename... Args>
void Errorln(const Args&... args) {
  Entry().Errorln(args...);
}

}  // namespace logger
