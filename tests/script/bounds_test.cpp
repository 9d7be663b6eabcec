// Every call ends: a runaway script (a loop, a pause, promise jobs without end) is interrupted by
// the call limit, the caller's context or the runner's stop, deep recursion throws, and the
// interpreter stays usable afterwards.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "errors/codes.h"
#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::EndsWithin;
using testing::FailsWith;
using testing::NewRunner;
using namespace std::chrono_literals;

constexpr char kSpin[] =
    "const handler = (mode) => { if (mode === 'spin') while (true) {}"
    " if (mode === 'sleep') apilib.SleepMill(60000); return 'ok'; }";

TEST(BoundsTest, RunawayCallsAreInterruptedWithTheReasonAndTheInterpreterStaysUsable) {
  auto runner = NewRunner({.threads = 1, .call_limit = 300ms});
  ASSERT_TRUE(runner);
  auto bg = base::Context::Background();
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
    base::Context ctx = c.end == kDeadline ? bg.WithTimeout(100ms) : bg;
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
      FailsWith(runner->Run(base::Context::Background(), "for (;;) {} const handler = () => 1", {}),
                errors::kCodeScriptEval, "execution time exceeded 200ms"));
}

TEST(BoundsTest, CallQueuedBehindABusyThreadGivesUpAtItsDeadline) {
  auto runner = NewRunner({.threads = 1, .call_limit = 2000ms});
  ASSERT_TRUE(runner);
  auto bg = base::Context::Background();
  ASSERT_TRUE(runner->Run(bg, kSpin, {"return"}));
  ASSERT_TRUE(runner->Run(bg, "const handler = () => 2", {}));
  std::jthread busy([&] { (void)runner->Run(bg, kSpin, {"sleep"}); });
  std::this_thread::sleep_for(100ms);  // the sleeping call holds the only thread
  EXPECT_TRUE(FailsWith(runner->Run(bg.WithTimeout(200ms), "const handler = () => 2", {}),
                        errors::kCodeScriptHandlerThrow, "context deadline exceeded"));
}

// Promise jobs run within the evaluation or call that queued them and under its time limit: jobs
// that queue jobs without end are interrupted like a loop, and the thread is free afterwards.
TEST(BoundsTest, PromiseJobsCountTowardsTheTimeLimit) {
  struct Case {
    const char* script;
    int64_t code;
  };
  const Case cases[] = {
      {"function s() { Promise.resolve().then(s) } const handler = () => { s(); s(); return 1 }",
       errors::kCodeScriptHandlerThrow},
      {"const handler = async () => { for (;;) await null }", errors::kCodeScriptHandlerThrow},
      {"function s() { Promise.resolve().then(s) } s(); s(); const handler = () => 1",
       errors::kCodeScriptEval},
      // The handler has returned its value, but the job it queued runs on past the limit.
      {"const handler = () => { Promise.resolve().then(() => { for (;;) {} }); return 1 }",
       errors::kCodeScriptHandlerThrow},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Runner> runner = NewRunner({.threads = 1, .call_limit = 300ms});
    ASSERT_TRUE(runner);
    auto result = std::make_shared<errors::Result<json>>(json());
    std::string script = c.script;
    if (!EndsWithin(10s, [runner, result, script] {
          *result = runner->Run(base::Context::Background(), script, {});
        })) {
      ADD_FAILURE() << c.script << ": the call did not return";
      continue;
    }
    EXPECT_TRUE(FailsWith(*result, c.code, "script interrupted: execution time exceeded 300ms"))
        << c.script;
    auto next = runner->Run(base::Context::Background(), "const handler = () => 'next'", {});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, json("next"));
  }
}

// Destroying the runner interrupts what runs on its threads, however the script goes on, and
// returns promptly; the interrupted call fails with the reason.
TEST(BoundsTest, StoppingTheRunnerInterruptsRunningScripts) {
  const char* scripts[] = {
      "const handler = () => { while (true) {} }",
      "const handler = () => apilib.SleepMill(1e9)",
      "function s() { Promise.resolve().then(s) } const handler = () => { s(); s(); }",
      "const handler = async () => { for (;;) await null }",
  };
  for (const char* script : scripts) {
    auto runner = NewRunner({.threads = 1, .call_limit = 0ms});  // no limit of its own
    ASSERT_TRUE(runner);
    auto vm = runner->GetJsVm(base::Context::Background(), ScriptID(script), script);
    ASSERT_TRUE(vm) << vm.error().Text();
    auto result = std::make_shared<std::promise<errors::Result<json>>>();
    auto returned = result->get_future();
    std::thread([vm = *vm, result] {
      result->set_value(vm->Call(base::Context::Background(), {}));
    }).detach();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(returned.wait_for(0ms), std::future_status::timeout) << script << " did not run on";
    if (!EndsWithin(10s,
                    [r = std::shared_ptr<Runner>(std::move(runner))]() mutable { r.reset(); })) {
      ADD_FAILURE() << script << ": stopping the runner did not return";
      continue;
    }
    ASSERT_EQ(returned.wait_for(5s), std::future_status::ready) << script;
    EXPECT_TRUE(FailsWith(returned.get(), errors::kCodeScriptHandlerThrow,
                          "script interrupted: script runner stopped"))
        << script;
  }
}

TEST(BoundsTest, DeepRecursionThrowsInsteadOfOverflowingTheStack) {
  auto runner = NewRunner({.threads = 1});
  ASSERT_TRUE(runner);
  const char* script = "const f = (n) => f(n + 1) + 1; const handler = () => f(0)";
  EXPECT_TRUE(FailsWith(runner->Run(base::Context::Background(), script, {}),
                        errors::kCodeScriptHandlerThrow, "too much recursion"));
}

TEST(BoundsTest, SleepMillPausesTheScript) {
  auto runner = NewRunner({.threads = 1});
  ASSERT_TRUE(runner);
  auto t0 = std::chrono::steady_clock::now();
  auto v = runner->Run(base::Context::Background(),
                       "const handler = (ms) => { apilib.SleepMill(ms); return ms; }", {120});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(120));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
}

}  // namespace
}  // namespace script
