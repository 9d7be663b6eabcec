// Executor: the named, bounded pool of worker threads of one road (HTTP requests, reloads,
// command continuations, batch records, flow triggers, ...), and timers that run a function on
// the pool after a delay. Owned by the wiring and stopped at shutdown.
//
// A road admits new work with TryPost, which refuses once the queue holds `queue_limit` tasks:
// a flood on one road is turned away at its door instead of delaying the others. Work that an
// admitted task hands on (the continuation after a driver answered, a retry) uses Post, which
// never refuses while the executor runs, so that nothing admitted is dropped half-way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {

class Executor {
 public:
  // `threads` workers named "<name>-<n>"; `queue_limit` tasks may wait (0: no bound). Timers
  // are served by one extra thread, "<name>-t", that only hands work to the pool.
  explicit Executor(size_t threads, std::string name = "worker", size_t queue_limit = 0);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn` unless the queue is full or the executor stopped; false when refused.
  [[nodiscard]] bool TryPost(std::function<void()> fn);
  // Queues `fn` whatever the queue holds; for work that continues admitted work. After Stop()
  // it runs on the calling thread instead, so that admitted work still reaches its end (its
  // caller's answer) while the process shuts down.
  void Post(std::function<void()> fn);

  // Runs `fn` on a worker after `delay`. The returned handle cancels it when not yet run.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void Cancel() = 0;
  };
  std::shared_ptr<Timer> After(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Stops accepting work, cancels pending timers, lets the workers finish what is queued and
  // joins them. Called from one of its own tasks, it joins the other workers; that task's worker
  // ends once the task returns, and keeps what it still touches alive until then.
  void Stop();

  const std::string& Name() const;
  size_t Threads() const;
  size_t QueueLimit() const;
  // Tasks waiting for a worker now.
  size_t Depth() const;
  // Tasks TryPost refused since the start.
  uint64_t Refused() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the workers, which may outlive a self-stop
};

}  // namespace base
