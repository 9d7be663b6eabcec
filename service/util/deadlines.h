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

namespace util {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = uint64_t;

  Deadlines();
  // Ends the thread; functions not yet due are dropped.
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `fn` on the deadline thread once `when` has passed. `fn` must not block: it delays every
  // later deadline.
  Handle Add(Clock::time_point when, std::function<void()> fn);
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

}  // namespace util
