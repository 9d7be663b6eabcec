// CustomCron: the shared cron scheduler for scheduled group reloads.
//
// Expressions have six fields (seconds, minutes, hours, day of month, month, day of week) with
// `*`, lists, ranges, steps, month and weekday names and `?` in the day fields, or one of the
// named schedules (@yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly, @every
// <duration>). AddFuncExt also takes `L` as the day of month (last day of the month) and a
// seventh field for the year (`*`, `?`, a range a-b or a list). Times are local: a local time
// skipped by a daylight-saving jump does not fire, a repeated one fires once (its first
// occurrence). Day of week 7 is Sunday, like 0. When both day fields are restricted (neither is
// `*` or `?`), a day matching either fires. A job whose previous run is still going when it comes
// due again is skipped for that tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"

namespace cron {

using EntryID = int64_t;  // 0 is never an entry
using Clock = std::chrono::system_clock;

// A parsed schedule: the first fire time strictly after `after`, or Clock::time_point::max()
// when there is none (a year list entirely in the past).
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual Clock::time_point Next(Clock::time_point after) const = 0;
};

// Parses an expression as AddFuncExt reads it; a bad one fails with a plain error naming the
// fault.
errors::Result<std::shared_ptr<const Schedule>> ParseExt(const std::string& expr);

class CustomCron {
 public:
  // How long Stop waits for running jobs by default: a scheduled reload is bounded by the
  // driver `Timeout` (60 s unless configured otherwise).
  static constexpr std::chrono::milliseconds kStopWait{60'000};

  // The shortest @every interval taken by default: a shorter one would run its job back to back.
  static constexpr std::chrono::milliseconds kShortestEvery{1'000};

  // Starts the scheduler's own thread; jobs run on worker threads of its own (at most `workers`
  // at once; a due job that finds none free is run as soon as one is). Stop waits at most
  // `stop_wait` for running jobs; past it, Stop logs the error and returns, and the jobs still
  // running finish on their own threads. AddFuncExt refuses @every intervals shorter than
  // `shortest_every`.
  explicit CustomCron(size_t workers = 4, std::chrono::milliseconds stop_wait = kStopWait,
                      std::chrono::milliseconds shortest_every = kShortestEvery);
  ~CustomCron();  // Stop()
  CustomCron(const CustomCron&) = delete;
  CustomCron& operator=(const CustomCron&) = delete;

  // Registers `job` under the expression; the parse error otherwise (nothing registered), also
  // "@every needs at least <shortest>: <expression>" for a too short interval.
  errors::Result<EntryID> AddFuncExt(const std::string& expr, std::function<void()> job);
  // Removes the entry; unknown ids are ignored. A run already in progress finishes.
  void Remove(EntryID id);
  // Stops firing and waits for running jobs to finish; later calls do nothing. A failure is
  // logged as "cron stop error: %s".
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cron
