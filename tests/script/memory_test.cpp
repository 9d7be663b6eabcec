// The memory one interpreter may hold: typed arrays, strings and array elements count as well as
// the engine heap, built within one call or kept across calls. A script that goes over fails with
// the runner's code while the process's resident size stays near the bound; garbage does not
// count, and an interpreter that keeps too much is dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "errors/codes.h"
#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::NewRunner;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kLimit = 64 * kMiB;
// How far the resident size may rise past the bound while a script goes over it: a running script
// is measured every few milliseconds and after each collection, not at every allocation.
constexpr size_t kSlack = 192 * kMiB;
constexpr char kOver[] = "script interrupted: memory limit of 64 MiB exceeded";

// AddressSanitizer keeps freed memory in its quarantine and adds shadow memory of its own, and
// under ThreadSanitizer the resident size rose by 1.5 GiB for a refused 1 GiB buffer: there the
// resident size does not follow what scripts hold, and only the refusals are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The highest resident size of the process seen from its construction on, sampled every
// millisecond, as a rise over the size at construction.
class ResidentRise {
 public:
  ResidentRise() : base_(ResidentBytes()), peak_(base_) {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Note();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  size_t Peak() {
    Note();
    return peak_.load() - base_;
  }

 private:
  void Note() {
    size_t now = ResidentBytes();
    size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  const size_t base_;
  std::atomic<size_t> peak_;
  std::jthread sampler_;
};

std::unique_ptr<Runner> BoundedRunner() {
  // A time limit far beyond what the scripts need: only the memory bound may stop them.
  return NewRunner({.threads = 1, .call_limit = 120s, .memory_limit = kLimit});
}

TEST(MemoryTest, ScriptsBuildingAGibibyteFailAndResidentMemoryStaysBounded) {
  auto runner = BoundedRunner();
  ASSERT_TRUE(runner);
  struct Case {
    const char* what;
    const char* body;
  };
  const Case cases[] = {
      {"typed arrays",
       "const keep = []; for (let i = 0; i < 64; i++) keep.push(new Uint8Array(16 << 20).fill(1));"
       " return keep.length;"},
      {"one buffer", "const b = new Uint8Array(1 << 30); b.fill(7); return b.length;"},
      {"strings",
       "const keep = []; for (let i = 0; i < 64; i++)"
       " keep.push(String.fromCharCode(65 + i % 26).repeat(16 << 20).toLowerCase());"
       " return keep.length;"},
      {"array elements",
       "const keep = []; for (let i = 0; i < 8; i++) keep.push(new Array(16 << 20).fill(i));"
       " return keep.length;"},
  };
  for (const Case& c : cases) {
    ResidentRise rise;
    auto v = runner->Run(base::Context::Background(),
                         std::string("const handler = () => { ") + c.body + " }", {});
    EXPECT_TRUE(FailsWith(v, errors::kCodeScriptHandlerThrow, kOver)) << c.what;
    if (kResidentSizeTells) {
      EXPECT_LT(rise.Peak(), kLimit + kSlack)
          << c.what << ": resident size rose by " << rise.Peak() / kMiB << " MiB";
    }
  }
  // The thread goes on serving.
  auto v = runner->Run(base::Context::Background(), "const handler = () => 'served'", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json("served"));
}

TEST(MemoryTest, EvaluationOverTheBoundFailsAsAnEvaluationError) {
  auto runner = BoundedRunner();
  ASSERT_TRUE(runner);
  ResidentRise rise;
  EXPECT_TRUE(FailsWith(runner->Run(base::Context::Background(),
                                    "const keep = []; for (let i = 0; i < 64; i++)"
                                    " keep.push(new Float64Array(2 << 20).fill(i));"
                                    " const handler = () => keep.length",
                                    {}),
                        errors::kCodeScriptEval, kOver));
  if (kResidentSizeTells) {
    EXPECT_LT(rise.Peak(), kLimit + kSlack) << rise.Peak() / kMiB << " MiB";
  }
}

TEST(MemoryTest, WhatCallsKeepAddsUpAndStaysBoundedHoweverManyCallsCome) {
  auto runner = BoundedRunner();
  ASSERT_TRUE(runner);
  const std::string script =
      "const handler = () => { (_state.keep = _state.keep || [])"
      ".push(new Uint8Array(8 << 20).fill(1)); return _state.keep.length; }";
  ResidentRise rise;
  int failures = 0;
  // 512 MiB kept if nothing stops it. Once near the bound, a call fails for going over (and the
  // interpreter is kept, or dropped when it still holds too much), so counts stay small.
  for (int call = 1; call <= 64; ++call) {
    auto v = runner->Run(base::Context::Background(), script, {});
    if (v) {
      EXPECT_LE(v->get<size_t>() * 8 * kMiB, kLimit + kSlack) << "call " << call;
      continue;
    }
    ++failures;
    EXPECT_TRUE(FailsWith(v, errors::kCodeScriptHandlerThrow, kOver)) << "call " << call;
  }
  EXPECT_GE(failures, 1);
  if (kResidentSizeTells) {
    EXPECT_LT(rise.Peak(), kLimit + kSlack) << rise.Peak() / kMiB << " MiB";
  }
}

TEST(MemoryTest, AnInterpreterKeepingTooMuchIsDroppedAndItsMemoryGoesBack) {
  auto runner = BoundedRunner();
  ASSERT_TRUE(runner);
  // With `big`, the call keeps 100 MiB in `_state` (written at once by a copy, so resident) and
  // runs on until it is measured.
  const std::string script =
      "const handler = (big) => { _state.n = (_state.n || 0) + 1; if (big) {"
      " _state.keep = new Uint8Array(100 << 20); _state.keep.set(new Uint8Array(100 << 20));"
      " const t = Date.now(); while (Date.now() - t < 500) {} } return _state.n; }";
  auto run = [&](bool big) { return runner->Run(base::Context::Background(), script, {big}); };
  for (int n : {1, 2}) {
    auto v = run(false);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json(n));
  }
  size_t before = ResidentBytes();
  EXPECT_TRUE(FailsWith(run(true), errors::kCodeScriptHandlerThrow, kOver));
  // The dropped interpreter's buffers are freed without waiting for other work to collect them.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (ResidentBytes() > before + 32 * kMiB && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  if (kResidentSizeTells) {
    EXPECT_LT(ResidentBytes(), before + 32 * kMiB) << (ResidentBytes() - before) / kMiB << " MiB";
  }
  // The script starts again from a fresh `_state`.
  auto v = run(false);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(1)) << "the interpreter holding 100 MiB was kept";
  EXPECT_EQ(runner->CachedCount(), 1u);
}

TEST(MemoryTest, GarbageDoesNotCountAndTheInterpreterKeepsItsState) {
  auto runner = BoundedRunner();
  ASSERT_TRUE(runner);
  // A gibibyte allocated in all, never more than one 16 MiB buffer of it reachable at a time.
  const std::string script =
      "const handler = () => { let sum = 0; for (let i = 0; i < 64; i++) {"
      " const a = new Uint8Array(16 << 20); a.fill(1); sum += a[i]; }"
      " _state.n = (_state.n || 0) + 1; return [sum, _state.n]; }";
  for (int call = 1; call <= 2; ++call) {
    auto v = runner->Run(base::Context::Background(), script, {});
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json({64, call}));
  }
}

}  // namespace
}  // namespace script
