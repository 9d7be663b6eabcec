// The deadline thread: due functions run in deadline order, removed ones never, an earlier
// deadline added later still runs first.
#include "base/deadlines.h"

#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = base::Deadlines::Clock;

TEST(DeadlinesTest, RunsDueFunctionsInDeadlineOrderAndNeverRemovedOnes) {
  base::Deadlines deadlines;
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      ran.push_back(what);
    };
  };
  auto now = Clock::now();
  deadlines.Add(now + 300ms, note("late"));
  auto removed = deadlines.Add(now + 100ms, note("removed"));
  // Added last but due first: the thread, asleep until 300 ms, must wake for it.
  deadlines.Add(now + 50ms, note("early"));
  deadlines.Add(now + 150ms, note("middle"));
  deadlines.Remove(removed);
  deadlines.Remove(removed);  // a second removal is harmless
  EXPECT_EQ(deadlines.Size(), 3u);
  for (int i = 0; i < 100 && deadlines.Size() > 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "middle", "late"}));
}

TEST(DeadlinesTest, StopEndsEveryWaitStillOpenAndLaterOnesAtOnce) {
  base::Deadlines deadlines;
  std::atomic<int> ran{0};
  auto removed = deadlines.Add(Clock::now() + 1h, [&] { ran += 100; });
  deadlines.Add(Clock::now() + 1h, [&] { ran++; });
  deadlines.Add(Clock::now() + 2h, [&] { ran++; });
  deadlines.Remove(removed);
  deadlines.Stop();
  EXPECT_EQ(ran.load(), 2) << "the two open waits end as expired, the removed one never runs";
  EXPECT_EQ(deadlines.Size(), 0u);
  deadlines.Add(Clock::now() + 1h, [&] { ran++; });
  EXPECT_EQ(ran.load(), 3) << "after Stop a new wait ends at once";
  deadlines.Stop();  // a second stop is harmless
}

}  // namespace
