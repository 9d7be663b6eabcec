// The road executor: its queue bound refuses instead of waiting, continuations still pass, every
// thread carries the road's name, and Stop runs what was queued.
#include "service/util/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>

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
  util::Executor ex(1, "road", 2);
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
  util::Executor ex(3, "reload", 0);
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
  util::Executor ex(1, "timers", 0);
  std::atomic<int> ran{0};
  auto cancelled = ex.After(20ms, [&] { ran++; });
  cancelled->Cancel();
  ex.After(1h, [&] { ran++; });  // dropped by Stop
  std::this_thread::sleep_for(60ms);
  ex.Stop();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
