// The runner's main paths: the handler's result, the interpreter cache with its lifetime and its
// bound, script errors and their codes, and SetObj.
#include "script/runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "errors/codes.h"
#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::NewRunner;
using testing::SharedRunner;

base::Context Ctx() { return base::Context::Background(); }

// Holds the library compile count to one process-wide figure: the shared runner starts first, then
// a second runner with two threads serves three scripts, and the count must not have moved by the
// end.
TEST(RunnerTest, RoundsThroughLodashAndCompilesLibrariesOncePerProcess) {
  // 1.26 doubled is 2.52, which rounds to 2.5 at one decimal, so an unrounded result would fail
  // the comparison.
  auto v = SharedRunner().Run(Ctx(), "const handler = (v) => _.round(v * 2, 1)", {1.26});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(2.5));
  // More runners and interpreters compile nothing more.
  auto other = NewRunner({.threads = 2});
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) {
    // The number is part of the text, so each round has a script ID of its own and cannot be
    // served by the interpreter of the round before.
    auto r = other->Run(Ctx(), "const handler = () => " + std::to_string(i), {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, json(i));
  }
  // Compiling again per runner, per thread or per interpreter would push the count past 7 by now.
  EXPECT_EQ(LibraryCompilations(), 7);
}

TEST(RunnerTest, ScriptIdIsTheLowerCaseMd5OfTheText) {
  EXPECT_EQ(ScriptID("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ScriptID(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(RunnerTest, StateLivesWhileTheEntryIsUsedAndIsFreshAfterExpiry) {
  auto runner = NewRunner({.threads = 1, .expiry = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(runner);
  const std::string script =
      "const handler = () => { _state.n = (_state.n || 0) + 1; return _state.n; }";
  // Each call is within the lifetime renewed by the one before, the whole run is not.
  for (int expected : {1, 2, 3}) {
    // Calls start at about 0, 600 and 1200 ms. The third comes later than 1000 ms after the first,
    // so a lifetime counted from creation would give 1 here instead of 3.
    auto v = runner->Run(Ctx(), script, {});
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json(expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  // With the 600 ms slept after the last call, the entry has been idle for about 1600 ms, well
  // past its 1000 ms lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The sweep is called by hand and must itself report the one entry it drops; the count of 0
  // below then confirms that the entry has left the cache.
  EXPECT_EQ(runner->Sweep(), 1u);
  EXPECT_EQ(runner->CachedCount(), 0u);
  auto v = runner->Run(Ctx(), script, {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(1));
  // The swept interpreter was released on its one thread before the new one was built there.
  EXPECT_EQ(runner->InterpretersPerThread(), std::vector<int>{1});
}

TEST(RunnerTest, ThePeriodicSweepDropsExpiredInterpreters) {
  auto runner = NewRunner({.threads = 1,
                           .expiry = std::chrono::milliseconds(100),
                           .sweep = std::chrono::milliseconds(100)});
  ASSERT_TRUE(runner);
  ASSERT_TRUE(runner->Run(Ctx(), "const handler = () => 1", {}));
  EXPECT_EQ(runner->CachedCount(), 1u);
  // The sweep runs in its own time, so the test polls for the drop. The 10 s deadline bounds a
  // failing run and is no part of the expected timing.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runner->CachedCount() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(runner->CachedCount(), 0u);
}

TEST(RunnerTest, CacheKeepsTheMostRecentlyUsedInterpretersUpToItsBound) {
  auto runner = NewRunner({.threads = 1, .max_interpreters = 2});
  ASSERT_TRUE(runner);
  // Each script counts its calls in `_state`: a count going on shows its interpreter was kept, a
  // count of 1 that it was new.
  auto count = [&](const std::string& name) {
    // The name sits in a trailing script comment: it changes the text, and with it the script ID,
    // but not what the handler does.
    auto v =
        runner->Run(Ctx(), "const handler = () => (_state.n = (_state.n || 0) + 1) // " + name, {});
    EXPECT_TRUE(v) << v.error().Text();
    // A failed call yields -1, which matches no step's count, so the step is reported as well as
    // the error.
    return v ? v->get<int>() : -1;
  };
  struct Step {
    const char* script;
    int count;
  };
  // The order matters, since each step relies on the cache left by those before it. After the
  // second run of b the cache holds a and b, with a used longest ago; c therefore pushes out a,
  // and b, still cached, goes on to 2.
  const Step steps[] = {
      {"a", 1}, {"b", 1}, {"a", 2},  // a is now the most recently used
      {"c", 1},                      // one over the bound: b, the least recently used, goes
      {"a", 3}, {"b", 1},            // a stayed; b starts afresh and c goes
      {"c", 1}, {"b", 2},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(count(step.script), step.count) << step.script;
    EXPECT_LE(runner->CachedCount(), 2u) << step.script;
  }
  // The dropped interpreters were released on their thread, not only forgotten.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Release happens on the script thread and may lag behind the cache's own bookkeeping, hence the
  // wait. With one thread the list has a single element, which must settle at the bound of 2.
  while (runner->InterpretersPerThread() != std::vector<int>{2} &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runner->InterpretersPerThread(), std::vector<int>{2});
}

// `var n` lands on the global object, so a second script evaluated against the same globals would
// find n at 1 and return 2. The added space alone must be enough to give b its own interpreter.
TEST(RunnerTest, ScriptsDifferingByOneCharacterDoNotShareGlobals) {
  const std::string a = "var n = (typeof n === 'number' ? n : 0) + 1; const handler = () => n;";
  const std::string b = a + " ";
  auto& runner = SharedRunner();
  for (const auto& script : {a, b}) {
    auto v = runner.Run(Ctx(), script, {});
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, json(1));
  }
  auto vm_a = runner.GetJsVm(Ctx(), ScriptID(a), a);
  auto vm_b = runner.GetJsVm(Ctx(), ScriptID(b), b);
  ASSERT_TRUE(vm_a && vm_b);
  EXPECT_NE(vm_a->get(), vm_b->get());
  // Asking again with the same ID and text must return the interpreter already cached for a.
  EXPECT_EQ(vm_a->get(), runner.GetJsVm(Ctx(), ScriptID(a), a)->get());
}

TEST(RunnerTest, ScriptErrorsCarryTheirCodes) {
  struct Case {
    const char* script;
    int64_t code;
    const char* text;
  };
  // The code tells which stage failed. The top-level throw counts as an evaluation error although
  // the hoisted `handler` already exists, while the cyclic object counts as a handler error
  // although the handler itself returned: turning its result into a host value is what fails.
  const Case cases[] = {
      {"const handler = 5", errors::kCodeScriptNoHandler, "脚本函数handler未找到"},
      {"var x = 1", errors::kCodeScriptNoHandler, "脚本函数handler未找到"},
      {"const handler = (", errors::kCodeScriptEval, "SyntaxError"},
      {"throw new Error('top level'); function handler() {}", errors::kCodeScriptEval,
       "Error: top level at script:1:"},
      {"const handler = () => { throw new TypeError('bad value') }",
       errors::kCodeScriptHandlerThrow, "TypeError: bad value at script:1:"},
      {"const handler = () => { throw 'plain text' }", errors::kCodeScriptHandlerThrow,
       "plain text"},
      {"const handler = () => require('fs')", errors::kCodeScriptHandlerThrow, "Invalid module"},
      {"const handler = () => { const o = {}; o.o = o; return o; }",
       errors::kCodeScriptHandlerThrow, "cyclic"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWith(SharedRunner().Run(Ctx(), c.script, {}), c.code, c.text)) << c.script;
  }
  auto no_handler = SharedRunner().Run(Ctx(), "const handler = 5", {});
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().Response()->Message, "脚本函数handler未找到");
  auto thrown = SharedRunner().Run(Ctx(), "const handler = () => { throw new Error('x') }", {});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Response()->Message, "");  // the cause's text is shown
}

TEST(RunnerTest, ThrowingHandlerLeavesTheInterpreterCachedAndUsable) {
  const std::string script =
      "const handler = (v) => { _state.calls = (_state.calls || 0) + 1;"
      " if (v < 0) throw new RangeError('negative'); return [v, _state.calls]; }";
  auto& runner = SharedRunner();
  // Fetching the interpreter evaluates the script without calling the handler, so `_state.calls`
  // is still unset when the first run starts.
  auto first = runner.GetJsVm(Ctx(), ScriptID(script), script);
  ASSERT_TRUE(first);
  EXPECT_TRUE(FailsWith(runner.Run(Ctx(), script, {-1}), errors::kCodeScriptHandlerThrow,
                        "RangeError: negative"));
  auto v = runner.Run(Ctx(), script, {4});
  ASSERT_TRUE(v) << v.error().Text();
  // The throwing call had already raised the counter to 1, and that write stays, so this call
  // returns 2.
  EXPECT_EQ(*v, json({4, 2}));
  EXPECT_EQ(runner.GetJsVm(Ctx(), ScriptID(script), script)->get(), first->get());
}

TEST(RunnerTest, ChangedScriptUnderOneIdIsEvaluatedInTheSameInterpreter) {
  auto& runner = SharedRunner();
  // The prefix keeps this ID apart from the plain MD5 IDs that other tests use on the same shared
  // runner.
  const std::string id = "command-" + ScriptID("changed");
  // Both scripts declare with `var` because they share one global scope, where declaring a `const`
  // a second time would be a syntax error.
  auto v = runner.RunByIdAndScript(Ctx(), id, "var left = 'first'; var handler = () => 1", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(1));
  const std::string second = "var handler = () => left + ' then 2'";
  v = runner.RunByIdAndScript(Ctx(), id, second, {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json("first then 2"));
  // A failing replacement keeps the entry, its script and its handler.
  EXPECT_TRUE(FailsWith(runner.RunByIdAndScript(Ctx(), id, "var handler = (", {}),
                        errors::kCodeScriptEval, "SyntaxError"));
  auto vm = runner.GetJsVm(Ctx(), id, second);
  ASSERT_TRUE(vm);
  EXPECT_EQ((*vm)->Script(), second);
  // The call tells a kept interpreter from a rebuilt one: `second` never defines `left`, so in a
  // new interpreter the handler would throw a ReferenceError.
  v = (*vm)->Call(Ctx(), {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json("first then 2"));
}

TEST(RunnerTest, SetObjDefinesAGlobalFromAHostValue) {
  auto& runner = SharedRunner();
  // `limits` is looked up when the handler runs, not when the script is evaluated, so the script
  // loads before the global exists.
  const std::string script = "const handler = () => limits.max * 2 + limits.names.length";
  auto vm = runner.GetJsVm(Ctx(), ScriptID(script), script);
  ASSERT_TRUE(vm) << vm.error().Text();
  // The nested pairs become an object and the plain pair of strings an array, so the handler
  // computes 4 * 2 + 2 = 10.
  ASSERT_TRUE((*vm)->SetObj(Ctx(), "limits", {{"max", 4}, {"names", {"a", "b"}}}));
  auto v = (*vm)->Call(Ctx(), {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json(10));
}

TEST(RunnerTest, GetVmGivesAFreshInterpreterWithLibrariesAndEmptyState) {
  auto vm = SharedRunner().GetVm(Ctx());
  ASSERT_TRUE(vm) << vm.error().Text();
  // No script has been loaded yet, so a call must fail with the missing-handler code.
  EXPECT_TRUE(FailsWith((*vm)->Call(Ctx(), {}), errors::kCodeScriptNoHandler, "handler"));
  // `typeof` reads each global, which is enough to start a library that runs on first use.
  ASSERT_TRUE((*vm)->Load(Ctx(),
                          "const handler = () => [Object.keys(_state).length, typeof _,"
                          " typeof CryptoJS, typeof Buffer.from, typeof formulajs, typeof iconv,"
                          " typeof apilib.SleepMill, typeof console.log, typeof require]"));
  auto v = (*vm)->Call(Ctx(), {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, json({0, "function", "object", "function", "object", "object", "function",
                      "function", "function"}));
}

}  // namespace
}  // namespace script
