// Context: the first argument of every operation. It carries a deadline, a cancellation that
// wakes every waiter, and request-scoped values (trace id, version, log tag, ...). Copies are
// cheap handles to the same shared state; derived contexts end when their parent ends.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A fresh context without deadline, cancellation or values.
  static Context Background() { return Context(std::make_shared<State>()); }
  Context() : Context(std::make_shared<State>()) {}

  // A child that is cancelled by the returned function or when this context ends.
  std::pair<Context, std::function<void()>> WithCancel() const {
    auto child = Derive();
    auto state = child.state_;
    return {child, [state] { state->Cancel(kCanceled); }};
  }

  // A child whose deadline is the earlier of `deadline` and this context's own.
  Context WithDeadline(TimePoint deadline) const {
    auto child = Derive();
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
    }
    return child;
  }
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // A child that carries `value` under `key`; lookups search the chain of parents.
  Context WithValue(std::string key, std::any value) const {
    auto child = Derive();
    child.state_->key = std::move(key);
    child.state_->value = std::move(value);
    return child;
  }

  // The value stored under `key` as T, or nullopt when absent or of another type.
  template <typename T>
  std::optional<T> Value(const std::string& key) const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->key == key) {
        if (const T* v = std::any_cast<T>(&s->value)) return *v;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::string StringValue(const std::string& key) const { return Value<std::string>(key).value_or(""); }

  std::optional<TimePoint> Deadline() const { return state_->deadline; }

  // True once cancelled or past the deadline.
  bool Done() const { return state_->stop.stop_requested() || DeadlinePassed(); }

  // Why the context ended: "context canceled", "context deadline exceeded", or "" while alive.
  std::string Err() const {
    if (state_->stop.stop_requested()) {
      std::lock_guard lock(state_->mu);
      return state_->reason;
    }
    return DeadlinePassed() ? kDeadlineExceeded : std::string();
  }

  // Token that is signalled on cancellation (not on the deadline: waiters use wait_until).
  std::stop_token StopToken() const { return state_->stop.get_token(); }

  // Waits on `cv` until `ready()` holds, the context is cancelled or its deadline passes.
  // Returns true when `ready()` holds.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred ready) const {
    auto token = StopToken();
    if (state_->deadline) return cv.wait_until(lock, token, *state_->deadline, ready);
    return cv.wait(lock, token, ready);
  }

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::optional<TimePoint> deadline;
    std::string key;
    std::any value;
    std::stop_source stop;
    mutable std::mutex mu;  // guards reason
    std::string reason;
    // Forwards the parent's cancellation to this state; destroyed with the state.
    std::optional<std::stop_callback<std::function<void()>>> link;

    void Cancel(const char* why) {
      {
        std::lock_guard lock(mu);
        if (reason.empty()) reason = why;
      }
      stop.request_stop();
    }
  };

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Context Derive() const {
    auto child = std::make_shared<State>();
    child->parent = state_;
    child->deadline = state_->deadline;
    std::weak_ptr<State> weak = child;
    auto parent = state_;
    child->link.emplace(state_->stop.get_token(), std::function<void()>([weak, parent] {
      if (auto c = weak.lock()) c->Cancel(parent->reason.empty() ? kCanceled : parent->reason.c_str());
    }));
    return Context(std::move(child));
  }

  bool DeadlinePassed() const { return state_->deadline && Clock::now() >= *state_->deadline; }

  std::shared_ptr<State> state_;
};

}  // namespace base
