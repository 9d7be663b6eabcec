// Many callers on many scripts at once: every thread gets interpreters, every result is right,
// and the calls of one interpreter never overlap. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::NewRunner;

TEST(ConcurrencyTest, ManyScriptsFromManyCallersRunOnAllThreads) {
  constexpr int kThreads = 4, kCallers = 8, kScripts = 16, kRounds = 6;
  auto runner = NewRunner({.threads = kThreads});
  ASSERT_TRUE(runner);
  auto script = [](int i) {
    return "const k = " + std::to_string(i) +
           "; const handler = (m) => { _state.n = (_state.n || 0) + 1;"
           " return _.sum([m.x, k]) * 2; }";
  };
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          for (int i = 0; i < kScripts; ++i) {
            int s = (i + c) % kScripts;
            auto v = runner->Run(base::Context::Background(), script(s), {{{"x", r}}});
            if (!v || *v != json((r + s) * 2)) failures.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(runner->CachedCount(), static_cast<size_t>(kScripts));
  std::vector<int> per_thread = runner->InterpretersPerThread();
  ASSERT_EQ(per_thread.size(), static_cast<size_t>(kThreads));
  int total = 0;
  for (int n : per_thread) {
    EXPECT_GT(n, 0);
    total += n;
  }
  // Two first calls of one script may each build an interpreter; the loser is released.
  EXPECT_GE(total, kScripts);
}

TEST(ConcurrencyTest, CallsOfOneInterpreterAreSerialised) {
  constexpr int kCallers = 6, kCalls = 40;
  auto runner = NewRunner({.threads = 2});
  ASSERT_TRUE(runner);
  // A read-modify-write spread over a pause: overlapping calls would lose increments.
  const std::string script =
      "const handler = () => { const n = (_state.n || 0) + 1; apilib.SleepMill(0.2);"
      " _state.n = n; return n; }";
  ASSERT_TRUE(runner->Run(base::Context::Background(), script, {}));  // one interpreter
  std::mutex mu;
  std::multiset<int64_t> seen;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto v = runner->Run(base::Context::Background(), script, {});
          std::lock_guard lock(mu);
          seen.insert(v ? v->get<int64_t>() : -1);
        }
      });
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCallers * kCalls));
  int64_t expected = 2;
  for (int64_t n : seen) EXPECT_EQ(n, expected++);
}

}  // namespace
}  // namespace script
