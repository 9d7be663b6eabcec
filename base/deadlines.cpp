// The deadline thread: sleeps until the earliest deadline (or a new earlier one), runs what is due.
#include "base/deadlines.h"

#include "base/thread_name.h"

#include <utility>
#include <vector>

namespace base {

// thread_ is the last member declared, so the lock, queue and flag that Loop uses exist before the
// thread starts.
Deadlines::Deadlines()
    : thread_([this] {
        NameThisThread("deadlines");
        Loop();
      }) {}

Deadlines::~Deadlines() { Stop(); }

void Deadlines::Stop() {
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  {
    std::lock_guard lock(mu_);
    // The thread is joined by now, so nothing else drains the queue. The functions move out under
    // the lock and run after it, free to call Add or Remove.
    for (auto& [key, fn] : queue_) left.push_back(std::move(fn));
    queue_.clear();
    index_.clear();
  }
  for (auto& fn : left) fn();
}

Deadlines::Handle Deadlines::Add(Clock::time_point when, std::function<void()> fn) {
  bool earliest;
  Handle handle;
  {
    std::unique_lock lock(mu_);
    handle = next_++;
    if (stop_) {
      // mu_ is not recursive, so it is released first in case fn calls back into this object.
      lock.unlock();
      fn();
      return handle;
    }
    // Loop sleeps until the old head: with that head due at 10 s, adding 8 s must wake it, while
    // 12 s need not.
    earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, handle), std::move(fn));
    index_.emplace(handle, when);
  }
  if (earliest) cv_.notify_all();
  return handle;
}

void Deadlines::Remove(Handle handle) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = index_.find(handle);
  if (it == index_.end()) return;
  auto entry = queue_.find({it->second, handle});
  if (entry != queue_.end()) {
    dropped = std::move(entry->second);
    queue_.erase(entry);
  }
  index_.erase(it);
}

size_t Deadlines::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Deadlines::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto when = queue_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::vector<std::function<void()>> due;
    auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto node = queue_.extract(queue_.begin());
      // With the handle gone from index_, a later Remove finds nothing and the function still
      // runs.
      index_.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
    }
    lock.unlock();
    for (auto& fn : due) fn();
    // Captured objects are destroyed before the lock is retaken, since their destructors may call
    // Remove.
    due.clear();
    lock.lock();
  }
}

}  // namespace base
