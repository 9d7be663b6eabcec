// The process-wide logger's state (level, line format, output, version) and the entry API.
#include "logger/logger.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logger/format.h"
#include "logger/output.h"
#include "logger/rotating_file.h"

namespace logger {
namespace {

// Context keys; only this file knows them.
constexpr const char* kVersionKey = "logger.context.version";
constexpr const char* kTraceIDKey = "logger.context.trace_id";
constexpr const char* kUserIDKey = "logger.context.user_id";
constexpr const char* kTagKey = "logger.context.tag";
constexpr const char* kStackKey = "logger.context.stack";

// The line handed to spdlog already carries its time, level and fields, so the pattern "%v" writes
// the text alone. Setting the formatter on the logger also sets it on the sink, replacing a
// pattern the sink came with.
std::shared_ptr<spdlog::logger> MakeOutput(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto out = std::make_shared<spdlog::logger>("driver", std::move(sink));
  out->set_level(spdlog::level::trace);  // the level is decided before a line is made
  out->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return out;
}

// The defaults (info, text, stderr) make logging work before NewLogger is called. Level and format
// are atomics, so the check made for each log call takes no lock.
struct State {
  std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};
  std::atomic<LineFormat> format{LineFormat::kText};
  std::shared_mutex mu;  // guards out and version
  std::shared_ptr<spdlog::logger> out =
      MakeOutput(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  std::string version;
};

// Never destroyed, so that lines logged while the process exits still find it.
State& Global() {
  // Made on first use, which C++ guarantees happens once even with several threads, so code
  // running in static initialisers can log too.
  static State* state = new State();
  return *state;
}

// Returns a copy of the pointer, so the caller writes or flushes without holding the lock, and an
// output replaced by SetOutputSink in the meantime lives until that caller is done with it.
std::shared_ptr<spdlog::logger> CurrentOutput() {
  State& s = Global();
  std::shared_lock lock(s.mu);
  return s.out;
}

// Panic and fatal share critical, spdlog's highest level. The mapping does not alter the written
// line, whose level name comes from FormatLine.
spdlog::level::level_enum ToSpdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
    case LogLevel::kFatal:
      return spdlog::level::critical;
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kWarning:
      return spdlog::level::warn;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

void AddIfSet(Fields& fields, const char* name, const base::Context& ctx, const char* key) {
  std::string value = ctx.StringValue(key);
  if (!value.empty()) fields.emplace_back(name, std::move(value));
}

}  // namespace

// Relaxed order is enough: the level is a single number and no other data is published through it.
// Threads logging at the same moment may still see the former level.
void SetLevel(int level) { Global().level.store(level, std::memory_order_relaxed); }
int GetLevel() { return Global().level.load(std::memory_order_relaxed); }
// Higher numbers are more verbose: a level is enabled when its number is at or below the current
// one.
bool Enabled(LogLevel level) { return static_cast<int>(level) <= GetLevel(); }

// Only the exact text "json" selects JSON; anything else, including "JSON" or an empty string,
// selects text.
void SetFormatter(std::string_view format) {
  Global().format.store(format == "json" ? LineFormat::kJSON : LineFormat::kText,
                        std::memory_order_relaxed);
}

void SetVersion(std::string version) {
  State& s = Global();
  std::unique_lock lock(s.mu);
  s.version = std::move(version);
}

void SetOutputSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Built before the lock is taken, so that the exclusive lock covers little more than the
  // pointer's replacement.
  auto out = MakeOutput(std::move(sink));
  State& s = Global();
  std::unique_lock lock(s.mu);
  s.out = std::move(out);
}

void Flush() { CurrentOutput()->flush(); }

// Applies the settings to the process-wide state. An Output other than the three names, or "file"
// without an OutputFile, makes no sink: level and format still change while the current output
// stays. The returned function flushes whichever output is current when it is called, which may
// not be the one made here.
errors::Result<std::function<void()>> NewLogger(const Settings& settings) {
  // The output is made first so that a failure changes nothing.
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (settings.Output == "stdout") {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else if (settings.Output == "stderr") {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else if (settings.Output == "file" && !settings.OutputFile.empty()) {
    auto file = RotatingFileSink::Create({
        .path = settings.OutputFile,
        .max_age = std::chrono::minutes(settings.MaxAge),
        .rotation_time = std::chrono::minutes(settings.RotationTime),
        .rotation_size = settings.RotationSize,
        .rotation_count = settings.RotationCount,
    });
    if (!file) return errors::Fail(file.error());
    sink = std::move(*file);
  }
  SetLevel(settings.Level);
  SetFormatter(settings.Format);
  if (sink) SetOutputSink(std::move(sink));
  return std::function<void()>([] { Flush(); });
}

base::Context NewVersionContext(const base::Context& ctx, std::string version) {
  return ctx.WithValue(kVersionKey, std::move(version));
}
base::Context NewTraceIDContext(const base::Context& ctx, std::string trace_id) {
  return ctx.WithValue(kTraceIDKey, std::move(trace_id));
}
base::Context NewUserIDContext(const base::Context& ctx, std::string user_id) {
  return ctx.WithValue(kUserIDKey, std::move(user_id));
}
base::Context NewTagContext(const base::Context& ctx, std::string tag) {
  return ctx.WithValue(kTagKey, std::move(tag));
}
base::Context NewStackContext(const base::Context& ctx, const errors::Error& err) {
  // Stored as an errors::Error, not as text, because WithContext looks this key up by that type
  // and renders the details only then.
  return ctx.WithValue(kStackKey, err);
}

// Collects the fields in a fixed order: version, trace_id, user_id, tag, stack. The context's
// version wins over the process-wide one. The version field is added even when both are empty, so
// a text line then shows version="", while the other fields are left out when unset.
Entry WithContext(const base::Context& ctx) {
  Fields fields;
  std::string version = ctx.StringValue(kVersionKey);
  if (version.empty()) {
    State& s = Global();
    std::shared_lock lock(s.mu);
    version = s.version;
  }
  fields.emplace_back("version", std::move(version));
  AddIfSet(fields, "trace_id", ctx, kTraceIDKey);
  AddIfSet(fields, "user_id", ctx, kUserIDKey);
  AddIfSet(fields, "tag", ctx, kTagKey);
  // The first test is for a value under the key, the second for that value holding an actual
  // error.
  if (auto err = ctx.Value<errors::Error>(kStackKey); err && *err) {
    fields.emplace_back("stack", err->Detailed());
  }
  return Entry(std::move(fields));
}

// Works on a copy, so one entry can serve as the base for several others. A key already present
// keeps its position and takes the new value; a new key goes to the end.
Entry Entry::WithField(std::string key, std::string value) const {
  Entry copy = *this;
  for (auto& field : copy.fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return copy;
    }
  }
  copy.fields_.emplace_back(std::move(key), std::move(value));
  return copy;
}

void Entry::LogFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) const {
  std::string msg;
  // vformat throws when the format and its arguments do not match, such as "{} of {}" with one
  // argument. Logging must not fail its caller, so the raw format is logged with the reason. It is
  // passed as an argument, so its braces are not parsed again.
  try {
    msg = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    msg = fmt::format("{} (log format error: {})", format, e.what());
  }
  Log(level, msg);
}

void Entry::Log(LogLevel level, std::string_view msg) const {
  // Tested first, so that a disabled level costs neither the clock reading nor the rendering.
  if (!Enabled(level)) return;
  std::string line = FormatLine(Global().format.load(std::memory_order_relaxed),
                                std::chrono::system_clock::now(), level, msg, fields_);
  // The string-view overload takes the line as finished text, so braces in a message are not read
  // as placeholders.
  CurrentOutput()->log(ToSpdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace logger
