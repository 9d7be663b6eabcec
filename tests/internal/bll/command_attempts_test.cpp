// The retry chain of commands: it stops at the first success, after the last attempt, or once the
// caller's context has ended, and a retry count above the limit is clamped. Built with its settings
// and a command road only: no store, client or driver takes part.
#include "internal/bll/command_attempts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"

namespace bll {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct ChainCase {
  const char* name;
  int64_t times;
  int succeed_on;  // the attempt that succeeds (1-based); 0: none does
  int cancel_on;   // the attempt during which the caller's context ends; 0: it never does
  int want_attempts;
  bool want_success;
};

struct ChainOutcome {
  int attempts = 0;
  int seen = 0;  // outcomes `each` saw
  errors::Result<Json> last;
  std::thread::id done_on;
};

// Runs a chain whose attempts answer on the road, as a driver's answer does.
ChainOutcome RunChain(const CommandAttempts& chain, base::Executor& road, const ChainCase& c) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::atomic<int>>(0);
  AttemptFn attempt = [&road, attempts, cancel, c](Done<Json> answer) {
    int n = ++*attempts;
    if (n == c.cancel_on) cancel();
    road.Post([n, c, answer] {
      if (n == c.succeed_on) return answer(Json("ok"));
      answer(errors::Fail(errors::Error::Newf("attempt {} failed", n)));
    });
  };
  std::promise<ChainOutcome> out;
  chain.Retry(
      ctx, c.times, attempt, [seen](const errors::Result<Json>&) { ++*seen; },
      [&](errors::Result<Json> last) {
        out.set_value(
            {attempts->load(), seen->load(), std::move(last), std::this_thread::get_id()});
      });
  auto got = out.get_future();
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready) << c.name;
  return got.get();
}

TEST(CommandAttemptsTest, RetryChainStopsAtSuccessLastAttemptOrEndedContext) {
  const ChainCase cases[] = {
      {"first success ends the chain", 5, 3, 0, 3, true},
      {"every attempt fails", 3, 0, 0, 3, false},
      {"caller left during the second attempt", 5, 0, 2, 2, false},
      {"the attempt running when the caller left still answers", 5, 2, 2, 2, true},
      {"a single attempt", 1, 0, 0, 1, false},
  };
  base::Executor road(2, "command");
  CommandAttempts chain({}, {}, road);
  for (const auto& c : cases) {
    auto got = RunChain(chain, road, c);
    EXPECT_EQ(got.attempts, c.want_attempts) << c.name;
    EXPECT_EQ(got.seen, c.want_attempts) << c.name;
    ASSERT_EQ(got.last.has_value(), c.want_success) << c.name;
    if (c.want_success) {
      EXPECT_EQ(*got.last, "ok") << c.name;
    } else {
      EXPECT_EQ(got.last.error().Text(), fmt::format("attempt {} failed", c.want_attempts))
          << c.name;
    }
  }
}

TEST(CommandAttemptsTest, NoAttemptAnswersNullOnTheRoadNotTheCaller) {
  base::Executor road(1, "command");
  CommandAttempts chain({}, {}, road);
  for (int64_t times : {0, -3}) {
    auto got = RunChain(chain, road, {"no attempt", times, 0, 0, 0, true});
    EXPECT_EQ(got.attempts, 0);
    ASSERT_TRUE(got.last.has_value());
    EXPECT_TRUE(got.last->is_null());
    EXPECT_NE(got.done_on, std::this_thread::get_id());
  }
}

TEST(CommandAttemptsTest, RetriesAboveTheLimitAreClampedToIt) {
  base::Executor road(2, "command");
  CommandAttempts chain({.MaxRetry = 3}, {}, road);
  EXPECT_EQ(chain.Attempts(2), 3);
  EXPECT_EQ(chain.Attempts(1000), 4);
  EXPECT_EQ(chain.Attempts(-1), 0);  // a negative retry makes no attempt
  // The clamped count is what a failing command runs.
  auto got = RunChain(chain, road, {"clamped", chain.Attempts(1000), 0, 0, 4, false});
  EXPECT_EQ(got.attempts, 4);
}

}  // namespace
}  // namespace bll
