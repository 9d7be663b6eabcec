// The scheduler with short real schedules: firing, removal, skipping a tick while the previous
// run is still going, stopping, and jobs that throw or never finish.
#include "service/cron/cron.h"

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logger/logger.h"
#include "logger/output.h"

namespace cron {
namespace {

using namespace std::chrono_literals;

// The scheduler's mechanics are tried with intervals far below the shortest @every it takes by
// default.
constexpr auto kShortEvery = 10ms;

// Polls `done` until it holds or `limit` passes.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)); }
  ~LogCapture() {
    logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
  }
  std::string Text() {
    logger::Flush();
    return lines_.str();
  }

 private:
  std::ostringstream lines_;
};

TEST(CustomCronTest, FiresRepeatedlyAndRefusesBadExpressions) {
  CustomCron cron(4, CustomCron::kStopWait, kShortEvery);
  auto bad = cron.AddFuncExt("0 0 * * *", [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("expected exactly 6 fields, found 5"), std::string::npos);

  std::atomic<int> every{0}, each_second{0};
  auto a = cron.AddFuncExt("@every 100ms", [&] { ++every; });
  auto b = cron.AddFuncExt("* * * * * *", [&] { ++each_second; });
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, 0);
  cron.Remove(*b + 100);  // unknown ids are ignored
  EXPECT_TRUE(WaitFor([&] { return every >= 3 && each_second >= 1; }))
      << every << " " << each_second;
}

TEST(CustomCronTest, RemoveLetsTheRunningJobFinishAndStopsFurtherRuns) {
  CustomCron cron(4, CustomCron::kStopWait, kShortEvery);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> starts{0}, ends{0};
  auto id = cron.AddFuncExt("@every 100ms", [&] {
    ++starts;
    opened.wait_for(10s);
    ++ends;
  });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitFor([&] { return starts == 1; }));
  cron.Remove(*id);  // while the first run waits at the gate
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] { return ends == 1; }));
  std::this_thread::sleep_for(400ms);  // several periods
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
}

TEST(CustomCronTest, SlowJobIsSkippedInsteadOfOverlapped) {
  CustomCron cron(4, CustomCron::kStopWait, kShortEvery);
  std::atomic<int> running{0}, most{0}, runs{0};
  auto id = cron.AddFuncExt("@every 50ms", [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(200ms);  // four periods
    --running;
    ++runs;
  });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }, 10s));
  cron.Stop();
  EXPECT_EQ(most, 1);
}

TEST(CustomCronTest, StopWaitsForTheRunningJobThenNothingFires) {
  CustomCron cron(4, CustomCron::kStopWait, kShortEvery);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> starts{0};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(cron.AddFuncExt("@every 100ms",
                              [&] {
                                ++starts;
                                opened.wait_for(10s);
                                finished = true;
                              })
                  .has_value());
  ASSERT_TRUE(WaitFor([&] { return starts == 1; }));

  auto stopping = std::async(std::launch::async, [&] { cron.Stop(); });
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);  // held by the job
  gate.set_value();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished);
  const int after_stop = starts;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts, after_stop);

  cron.Stop();  // again: nothing to do
  auto late = cron.AddFuncExt("@every 100ms", [] {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "cron scheduler is stopped");
}

TEST(CustomCronTest, StopGivesUpOnAStuckJobAndLogsIt) {
  LogCapture log;
  // Shared with the job, which outlives the scheduler here.
  struct Shared {
    std::promise<void> gate, done;
    std::atomic<int> starts{0};
  };
  auto shared = std::make_shared<Shared>();
  std::shared_future<void> opened = shared->gate.get_future().share();
  std::future<void> job_done = shared->done.get_future();
  {
    CustomCron cron(1, 100ms, kShortEvery);
    ASSERT_TRUE(cron.AddFuncExt("@every 50ms",
                                [shared, opened] {
                                  ++shared->starts;
                                  opened.wait_for(10s);
                                  shared->done.set_value();
                                })
                    .has_value());
    ASSERT_TRUE(WaitFor([&] { return shared->starts >= 1; }));
    cron.Stop();  // returns after its bound although the job still waits
    EXPECT_EQ(job_done.wait_for(0ms), std::future_status::timeout);
  }
  EXPECT_NE(log.Text().find("cron stop error: 1 job(s) still running after 100 ms"),
            std::string::npos)
      << log.Text();
  shared->gate.set_value();
  EXPECT_EQ(job_done.wait_for(10s), std::future_status::ready);  // finished on its own thread
  EXPECT_EQ(shared->starts, 1);
}

TEST(CustomCronTest, AThrowingJobDoesNotStopTheScheduler) {
  LogCapture log;
  std::atomic<int> runs{0};
  {
    CustomCron cron(4, CustomCron::kStopWait, kShortEvery);
    auto id = cron.AddFuncExt("@every 50ms", [&] {
      ++runs;
      throw std::runtime_error("boom");
    });
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(WaitFor([&] { return runs >= 3; }));
  }
  EXPECT_NE(log.Text().find("failed: boom"), std::string::npos) << log.Text();
}

// An @every shorter than a second would run its job back to back: by default it is refused like
// any expression the scheduler cannot take.
TEST(CustomCronTest, RefusesEveryIntervalsBelowTheShortest) {
  CustomCron cron;
  for (const char* expr : {"@every 1ns", "@every 999ms", "@every 0.5s"}) {
    auto refused = cron.AddFuncExt(expr, [] {});
    ASSERT_FALSE(refused.has_value()) << expr;
    EXPECT_EQ(refused.error().Text(), std::string("@every needs at least 1s: ") + expr);
  }
  EXPECT_TRUE(cron.AddFuncExt("@every 1s", [] {}).has_value());
  EXPECT_TRUE(cron.AddFuncExt("@every 1m", [] {}).has_value());
}

}  // namespace
}  // namespace cron
