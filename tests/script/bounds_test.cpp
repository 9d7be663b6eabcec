// Every call ends: a runaway script is interrupted by the call limit or the caller's context,
// a pausing script wakes when interrupted, deep recursion throws, and the interpreter stays
// usable afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "errors/codes.h"
#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::NewRunner;
using namespace std::chrono_literals;

constexpr char kSpin[] =
    "const handler = (mode) => { if (mode === 'spin') while (true) {}"
    " if (mode === 'sleep') apilib.SleepMill(60000); return 'ok'; }";

TEST(BoundsTest, RunawayCallsAreInterruptedWithTheReasonAndTheInterpreterStaysUsable) {
  auto runner = NewRunner({.threads = 1, .call_limit = 300ms});
  ASSERT_TRUE(runner);
  auto bg = util::Context::Background();
  enum End { kLimit, kDeadline, kCancel };
  struct Case {
    const char* mode;
    End end;
    const char* reason;
  };
  const Case cases[] = {
      {"spin", kLimit, "script interrupted: execution time exceeded 300ms"},
      {"sleep", kLimit, "script interrupted: execution time exceeded 300ms"},
      {"spin", kDeadline, "script interrupted: context deadline exceeded"},
      {"sleep", kDeadline, "script interrupted: context deadline exceeded"},
      {"spin", kCancel, "script interrupted: context canceled"},
      {"sleep", kCancel, "script interrupted: context canceled"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    util::Context ctx = c.end == kDeadline ? bg.WithTimeout(100ms) : bg;
    std::jthread canceller;
    if (c.end == kCancel) {
      auto [cancellable, cancel] = bg.WithCancel();
      ctx = cancellable;
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    EXPECT_TRUE(
        FailsWith(runner->Run(ctx, kSpin, {c.mode}), errors::kCodeScriptHandlerThrow, c.reason))
        << c.mode << " " << c.end;
    // The next call of the same interpreter runs normally.
    auto v = runner->Run(bg, kSpin, {"return"});
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json("ok"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.mode;  // it was not waited out
  }
  EXPECT_EQ(runner->CachedCount(), 1u);
}

TEST(BoundsTest, RunawayScriptEvaluationFailsAsAnEvaluationError) {
  auto runner = NewRunner({.threads = 1, .call_limit = 200ms});
  ASSERT_TRUE(runner);
  EXPECT_TRUE(
      FailsWith(runner->Run(util::Context::Background(), "for (;;) {} const handler = () => 1", {}),
                errors::kCodeScriptEval, "execution time exceeded 200ms"));
}

TEST(BoundsTest, CallQueuedBehindABusyThreadGivesUpAtItsDeadline) {
  auto runner = NewRunner({.threads = 1, .call_limit = 2000ms});
  ASSERT_TRUE(runner);
  auto bg = util::Context::Background();
  ASSERT_TRUE(runner->Run(bg, kSpin, {"return"}));
  ASSERT_TRUE(runner->Run(bg, "const handler = () => 2", {}));
  std::jthread busy([&] { (void)runner->Run(bg, kSpin, {"sleep"}); });
  std::this_thread::sleep_for(100ms);  // the sleeping call holds the only thread
  EXPECT_TRUE(FailsWith(runner->Run(bg.WithTimeout(200ms), "const handler = () => 2", {}),
                        errors::kCodeScriptHandlerThrow, "context deadline exceeded"));
}

TEST(BoundsTest, DeepRecursionThrowsInsteadOfOverflowingTheStack) {
  auto runner = NewRunner({.threads = 1});
  ASSERT_TRUE(runner);
  const char* script = "const f = (n) => f(n + 1) + 1; const handler = () => f(0)";
  EXPECT_TRUE(FailsWith(runner->Run(util::Context::Background(), script, {}),
                        errors::kCodeScriptHandlerThrow, "too much recursion"));
}

TEST(BoundsTest, SleepMillPausesTheScript) {
  auto runner = NewRunner({.threads = 1});
  ASSERT_TRUE(runner);
  auto t0 = std::chrono::steady_clock::now();
  auto v = runner->Run(util::Context::Background(),
                       "const handler = (ms) => { apilib.SleepMill(ms); return ms; }", {120});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(120));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
}

}  // namespace
}  // namespace script
