// Executor over Boost.Asio: a thread pool for work and an io_context thread for timers.
#include "service/util/executor.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <utility>

namespace util {
namespace asio = boost::asio;

// Runs posted functions on a thread pool, with one further thread driving the timers. After arms a
// timer on the io_context; on expiry its handler passes the function to Post, so user code stays
// off the timer thread. Stop sets the flag that Post and After check, then shuts down the timers
// before the pool.
struct Executor::Impl {
  explicit Impl(size_t threads) : pool(threads), guard(asio::make_work_guard(timers)) {
    timer_thread = std::thread([this] { timers.run(); });
  }
  asio::thread_pool pool;
  asio::io_context timers;
  // Keeps timers.run() from returning while no timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread timer_thread;
  std::atomic<bool> stopped{false};
  std::once_flag stop_once;
};

namespace {

class AsioTimer : public Executor::Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void Cancel() override {
    // Set before the posted cancel: if the timer has already expired and its handler is queued,
    // cancel() cannot abort it, but the handler still sees this flag.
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

Executor::Executor(size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

Executor::~Executor() { Stop(); }

void Executor::Post(std::function<void()> fn) {
  if (impl_->stopped) return;
  asio::post(impl_->pool, std::move(fn));
}

std::shared_ptr<Executor::Timer> Executor::After(std::chrono::steady_clock::duration delay,
                                                 std::function<void()> fn) {
  auto timer = std::make_shared<AsioTimer>(impl_->timers);
  if (impl_->stopped) {
    // After Stop the caller still gets a usable, non-null handle, though fn is dropped.
    timer->Cancel();
    return timer;
  }
  timer->timer().expires_after(delay);
  // The handler keeps the timer alive until it fires or is cancelled.
  timer->timer().async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec || timer->cancelled()) return;
    // From here Cancel has no effect, as fn is already with the pool.
    Post(fn);
  });
  return timer;
}

void Executor::Stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->timers.stop();
    // Joined before the pool, so no timer handler can post while the pool drains its queued work.
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    impl_->pool.join();
  });
}

}  // namespace util
