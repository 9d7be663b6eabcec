// Executor: a queue guarded by one lock, served by named threads, and an io_context thread for
// the timers.
#include "base/executor.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"

namespace base {
namespace asio = boost::asio;

struct Executor::Impl {
  Impl(std::string road, size_t limit)
      : name(std::move(road)), limit(limit), guard(asio::make_work_guard(timers)) {}

  // Each worker holds the state it serves, so a worker whose own task stopped the executor can
  // finish that task after the executor itself is gone.
  static void Start(const std::shared_ptr<Impl>& self, size_t threads) {
    for (size_t n = 0; n < threads; ++n) {
      self->workers.emplace_back([self, n] {
        NameThisThread(self->name + "-" + std::to_string(n + 1));
        self->Work();
      });
    }
    Impl* raw = self.get();  // joined in Stop, before the state can go
    self->timer_thread = std::thread([raw] {
      NameThisThread(raw->name + "-t");
      raw->timers.run();
    });
  }

  // Takes tasks until the executor stopped and the queue is empty.
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [this] { return stopped || !queue.empty(); });
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }

  // Takes `fn` when queued; leaves it with the caller when refused.
  bool Push(std::function<void()>& fn, bool bounded) {
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      if (bounded && limit > 0 && queue.size() >= limit) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue.push_back(std::move(fn));
    }
    ready.notify_one();
    return true;
  }

  const std::string name;
  const size_t limit;
  mutable std::mutex mu;  // guards queue, stopped
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  bool stopped = false;
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> workers;
  asio::io_context timers;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread timer_thread;
  std::once_flag stop_once;
};

namespace {

class AsioTimer : public Executor::Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void Cancel() override {
    cancelled_ = true;
    // steady_timer is not thread-safe: cancel it on the timer thread.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  asio::steady_timer& timer() { return timer_; }
  bool cancelled() const { return cancelled_; }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

Executor::Executor(size_t threads, std::string name, size_t queue_limit)
    : impl_(std::make_shared<Impl>(std::move(name), queue_limit)) {
  Impl::Start(impl_, threads == 0 ? 1 : threads);
}

Executor::~Executor() { Stop(); }

bool Executor::TryPost(std::function<void()> fn) { return impl_->Push(fn, true); }

void Executor::Post(std::function<void()> fn) {
  // Push leaves `fn` here only when the executor stopped.
  if (!impl_->Push(fn, false)) fn();
}

std::shared_ptr<Executor::Timer> Executor::After(std::chrono::steady_clock::duration delay,
                                                 std::function<void()> fn) {
  auto timer = std::make_shared<AsioTimer>(impl_->timers);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) {
      timer->Cancel();
      return timer;
    }
  }
  timer->timer().expires_after(delay);
  // The handler keeps the timer alive until it fires or is cancelled.
  timer->timer().async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec || timer->cancelled()) return;
    Post(fn);
  });
  return timer;
}

void Executor::Stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->guard.reset();
    impl_->timers.stop();
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopped = true;
    }
    impl_->ready.notify_all();
    for (auto& t : impl_->workers) {
      // A task that stops its own executor cannot join itself; its worker ends when the task
      // returns and holds the state until then.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  });
}

const std::string& Executor::Name() const { return impl_->name; }
size_t Executor::Threads() const { return impl_->workers.size(); }
size_t Executor::QueueLimit() const { return impl_->limit; }
uint64_t Executor::Refused() const { return impl_->refused.load(std::memory_order_relaxed); }

size_t Executor::Depth() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

}  // namespace base
