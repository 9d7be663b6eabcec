// Executor: a pool of worker threads for blocking work, and timers that run a function on the
// pool after a delay. Owned by the wiring and stopped at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace util {

class Executor {
 public:
  // `threads` workers; timers are served by one extra thread that only hands work to the pool.
  explicit Executor(size_t threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `fn` on a worker. After Stop() the function is dropped.
  void Post(std::function<void()> fn);

  // Runs `fn` on a worker after `delay`. The returned handle cancels it when not yet run.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Cancel() = 0;
  };
  std::shared_ptr<Timer> After(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Stops accepting work, cancels pending timers and waits for running work to finish.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
