// Metrics of the operations that wait on drivers, taken where they start and end (the REST
// handlers and the gRPC calls), so that the operations themselves stay free of them:
//   driver_command_duration_seconds{op,outcome}  op "command", "writeTag" or "batchRun" (until
//                                                the batch id is answered); outcome "ok"/"error"
//   driver_reloads_total{trigger,outcome}        group reloads by trigger ("http": the reload
//                                                route, "stream": a start stream opened or ended,
//                                                "schedule": an auto-reload that found a change)
//   driver_reload_duration_seconds{trigger}      their durations
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

namespace bll {

inline constexpr char kOpCommand[] = "command";
inline constexpr char kOpWriteTag[] = "writeTag";
inline constexpr char kOpBatchRun[] = "batchRun";
inline constexpr char kReloadByHttp[] = "http";
inline constexpr char kReloadByStream[] = "stream";
inline constexpr char kReloadBySchedule[] = "schedule";

// `op` and `trigger` are one of the constants above.
void ObserveOperation(std::string_view op, bool ok, std::chrono::steady_clock::time_point started);
void ObserveReload(std::string_view trigger, bool ok,
                   std::chrono::steady_clock::time_point started);

// `done`, observing the operation's time from now until it runs. R is a Result or Status.
template <typename R>
std::function<void(R)> TimedOperation(const char* op, std::function<void(R)> done) {
  return [op, started = std::chrono::steady_clock::now(), done = std::move(done)](R outcome) {
    ObserveOperation(op, outcome.has_value(), started);
    done(std::move(outcome));
  };
}

// The same for a reload.
template <typename R>
std::function<void(R)> TimedReload(const char* trigger, std::function<void(R)> done) {
  return [trigger, started = std::chrono::steady_clock::now(), done = std::move(done)](R outcome) {
    ObserveReload(trigger, outcome.has_value(), started);
    done(std::move(outcome));
  };
}

}  // namespace bll
