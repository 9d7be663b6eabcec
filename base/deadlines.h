// Deadlines: one thread that runs short functions when their deadlines pass, for waits that hold
// no thread of their own. Adding and removing a deadline takes a lock and, unless the new one is
// the earliest, wakes nobody: cheap enough for one per request, unlike a timer object each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = uint64_t;

  Deadlines();
  // Stop().
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `fn` on the deadline thread once `when` has passed. `fn` must not block: it delays every
  // later deadline. After Stop, `fn` runs at once on the calling thread.
  Handle Add(Clock::time_point when, std::function<void()> fn);
  // Ends the thread and runs every function still waiting, as if its deadline had passed, so
  // that no wait outlives the thread. Later calls do nothing.
  void Stop();
  // Drops the deadline unless it already ran (or is running).
  void Remove(Handle handle);
  // Deadlines waiting.
  size_t Size() const;

 private:
  void Loop();

  mutable std::mutex mu_;  // guards queue_, index_, next_, stop_
  std::condition_variable cv_;
  // By deadline, then by handle (which grows), so that equal deadlines keep their order.
  std::map<std::pair<Clock::time_point, Handle>, std::function<void()>> queue_;
  std::map<Handle, Clock::time_point> index_;
  Handle next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace base
