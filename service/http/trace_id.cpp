// Trace-id generation.
#include "service/http/trace_id.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "logger/logger.h"

namespace http {
namespace {

// Makes trace ids and carries them in a context. NewTraceID joins the process id, the local time
// and this shared counter, whose atomic increment keeps ids apart when threads ask within the same
// millisecond. WithTraceID stores an id and TraceID reads it back.
std::atomic<uint64_t> trace_counter{0};

// The local time as "2006.01.02.15.04.05.999": milliseconds without trailing zeros.
std::string TimeText(std::chrono::system_clock::time_point now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(millis.count() / 1000);
  int fraction = static_cast<int>(millis.count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string text =
      fmt::format("{:04}.{:02}.{:02}.{:02}.{:02}.{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction == 0) return text;
  // Padding to three digits before trimming keeps the place value: 50 ms becomes "050" and then
  // "05", 120 ms becomes "12". Zero has returned above, so a nonzero digit ends the loop.
  std::string digits = fmt::format("{:03}", fraction);
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string NewTraceID() {
  uint64_t n = trace_counter.fetch_add(1) + 1;
  return fmt::format("trace-id-{}-{}-{}", ::getpid(), TimeText(std::chrono::system_clock::now()),
                     n);
}

base::Context WithTraceID(const base::Context& ctx, const std::string& trace_id) {
  return logger::NewTraceIDContext(ctx, trace_id).WithValue(kTraceIDContextKey, trace_id);
}

std::string TraceID(const base::Context& ctx) { return ctx.StringValue(kTraceIDContextKey); }

}  // namespace http
