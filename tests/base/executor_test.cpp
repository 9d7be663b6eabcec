// The road executor: its queue bound refuses instead of waiting, continuations still pass, every
// thread carries the road's name, Stop runs what was queued, and work handed on after Stop still
// runs.
#include "base/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Holds the executor's only worker until released.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::promise<void> entered;

  std::function<void()> Task() {
    return [this] {
      entered.set_value();
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ExecutorTest, AFullQueueRefusesNewWorkButNotContinuations) {
  base::Executor ex(1, "road", 2);
  Blocker blocker;
  ASSERT_TRUE(ex.TryPost(blocker.Task()));
  blocker.entered.get_future().wait();

  std::atomic<int> ran{0};
  auto count = [&] { ran++; };
  EXPECT_TRUE(ex.TryPost(count));
  EXPECT_TRUE(ex.TryPost(count));
  EXPECT_FALSE(ex.TryPost(count)) << "a third waiting task goes over the bound of 2";
  EXPECT_EQ(ex.Depth(), 2u);
  EXPECT_EQ(ex.Refused(), 1u);
  ex.Post(count);  // a continuation of admitted work is never refused
  EXPECT_EQ(ex.Depth(), 3u);

  blocker.Release();
  ex.Stop();  // runs what was queued before joining
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(ex.TryPost(count)) << "a stopped executor takes nothing";
  EXPECT_EQ(ex.Refused(), 1u) << "a refusal after Stop is not a full queue";
}

TEST(ExecutorTest, WorkersAndTimerThreadCarryTheRoadName) {
  base::Executor ex(3, "reload", 0);
  std::mutex mu;
  std::set<std::string> names;
  auto record = [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    std::lock_guard lock(mu);
    names.insert(buf);
  };
  std::promise<void> fired;
  ex.After(1ms, [&] {
    record();
    fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 30; ++i) ex.Post(record);
  ex.Stop();
  ASSERT_FALSE(names.empty());
  for (const auto& n : names) {
    EXPECT_TRUE(n == "reload-1" || n == "reload-2" || n == "reload-3") << n;
  }
}

TEST(ExecutorTest, CancelledAndStoppedTimersDoNotRun) {
  base::Executor ex(1, "timers", 0);
  std::atomic<int> ran{0};
  auto cancelled = ex.After(20ms, [&] { ran++; });
  cancelled->Cancel();
  ex.After(1h, [&] { ran++; });  // dropped by Stop
  std::this_thread::sleep_for(60ms);
  ex.Stop();
  EXPECT_EQ(ran.load(), 0);
}

TEST(ExecutorTest, ContinuationsAfterStopRunOnTheCallingThread) {
  base::Executor ex(2, "stopped", 0);
  ex.Stop();
  std::thread::id ran_on;
  ex.Post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id()) << "a continuation after Stop was dropped";
  EXPECT_FALSE(ex.TryPost([] {})) << "new work is still refused";
}

TEST(ExecutorTest, ATaskMayStopAndOutliveItsOwnExecutor) {
  auto ex = std::make_unique<base::Executor>(2, "self", 0);
  std::promise<void> stopped, destroyed, finished;
  auto destroyed_f = destroyed.get_future();
  ex->Post([&] {
    ex->Stop();  // joins the other worker, not this one
    stopped.set_value();
    destroyed_f.wait();
    // The executor object is gone; its worker still has to leave its loop safely after this.
    finished.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  ex.reset();
  destroyed.set_value();
  ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  // Under the address sanitizer, a worker touching freed state on its way out fails here.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
