// Worker: a queue of functions and a timetable of delayed ones, served by one thread.
#include "driverlink/worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace driverlink {

using Clock = std::chrono::steady_clock;

struct Worker::Impl {
  std::mutex mu;  // guards queue, due and stopping
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  std::multimap<Clock::time_point, std::function<void()>> due;  // delayed, by time
  bool stopping = false;
  std::once_flag stop_once;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Delayed functions whose time came join the queue behind what is already waiting.
      for (auto now = Clock::now(); !stopping && !due.empty() && due.begin()->first <= now;) {
        queue.push_back(std::move(due.begin()->second));
        due.erase(due.begin());
      }
      if (!queue.empty()) {
        std::function<void()> fn = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        fn();
        lock.lock();
        continue;
      }
      if (stopping) return;
      if (due.empty()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, due.begin()->first);
      }
    }
  }
};

Worker::Worker(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  pthread_setname_np(impl_->thread.native_handle(), name.substr(0, 15).c_str());
}

Worker::~Worker() { Stop(); }

void Worker::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->queue.push_back(std::move(fn));
  }
  impl_->changed.notify_one();
}

void Worker::After(Clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->due.emplace(Clock::now() + delay, std::move(fn));
  }
  impl_->changed.notify_one();
}

void Worker::Stop() {
  std::call_once(impl_->stop_once, [this] {
    decltype(impl_->due) dropped;  // destroyed outside the lock: their captures may post
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopping = true;
      dropped.swap(impl_->due);
    }
    impl_->changed.notify_one();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace driverlink
