// CallbackGate: lets a background activity call its user's callback until the user stops it, and
// lets Stop() wait for a callback in progress, except when Stop() is called from inside that very
// callback (which would wait for itself).
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace etcd::internal {

class CallbackGate {
 public:
  // Calls `fn` unless stopped; returns false when stopped.
  template <typename Fn>
  bool Run(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    const CallbackGate* outer = inside_;
    inside_ = this;
    try {
      std::forward<Fn>(fn)();
    } catch (...) {
      // A throwing callback must not take the client's thread down.
    }
    inside_ = outer;
    return true;
  }

  void Stop() {
    stopped_ = true;
    if (inside_ == this) return;
    std::lock_guard wait_for_running(mu_);
  }

  bool Stopped() const { return stopped_; }

 private:
  std::mutex mu_;  // held while the callback runs
  std::atomic<bool> stopped_{false};
  // The gate whose callback the current thread is running, if any.
  static inline thread_local const CallbackGate* inside_ = nullptr;
};

}  // namespace etcd::internal
