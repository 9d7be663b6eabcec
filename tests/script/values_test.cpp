// Values across the boundary (host values in, results out, both bounded in nesting), the
// preloaded libraries used from `handler` without require, the module registry and console output.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "errors/codes.h"
#include "script/libraries.h"
#include "tests/script/runner_fixture.h"

namespace script {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::SharedRunner;

json RunOk(const std::string& script, const std::vector<json>& args) {
  auto v = SharedRunner().Run(base::Context::Background(), script, args);
  EXPECT_TRUE(v) << script << ": " << v.error().Text();
  return v ? *v : json("<failed>");
}

TEST(ValuesTest, HandlerSeesAMapAsAnObjectWithTheMapsKeys) {
  json map = {
      {"a", 1}, {"b", {{"c", 2.5}}}, {"list", {1, "x", nullptr}}, {"s", "中é"}, {"t", true}};
  EXPECT_EQ(RunOk("const handler = (m) => [typeof m, Array.isArray(m), Object.keys(m).sort(),"
                  " m.a + m.b.c, Array.isArray(m.list), m.list.length, m.list[2] === null,"
                  " m.s.length, m.t === true]",
                  {map}),
            json({"object", false, {"a", "b", "list", "s", "t"}, 3.5, true, 3, true, 2, true}));
  EXPECT_EQ(RunOk("const handler = (a, b, c) => [a, b, c === undefined]", {"x", 7}),
            json({"x", 7, true}));
}

TEST(ValuesTest, ResultsComeOutAsHostValues) {
  struct Case {
    const char* expr;
    json expected;
  };
  const Case cases[] = {
      {"2.5", 2.5},
      {"6 / 2", 3},
      {"-0", 0},
      {"2 ** 53", 9007199254740992LL},
      {"1e300", 1e300},
      {"'text 中'", "text 中"},
      {"true", true},
      {"null", nullptr},
      {"undefined", nullptr},
      {"() => 1", nullptr},
      {"[1, 'a', null, [true]]", json::parse(R"([1, "a", null, [true]])")},
      {"({k: 1.5, n: {m: 'v'}, u: undefined})", json::parse(R"({"k": 1.5, "n": {"m": "v"}})")},
      {"new Date(0)", "1970-01-01T00:00:00.000Z"},
      {"12345678901234567890n", "12345678901234567890"},
  };
  // One interpreter for all cases: handler(i) returns the value of case i.
  std::string script = "const cases = [";
  for (const Case& c : cases) script += std::string("() => (") + c.expr + "),";
  script += "]; const handler = (i) => cases[i]();";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(RunOk(script, {i}), cases[i].expected) << cases[i].expr;
  }
}

// A list (or map, under "k") nested `depth` deep, built without recursion.
json Nested(int depth, bool map) {
  json root = map ? json::object() : json::array();
  json* inner = &root;
  for (int i = 1; i < depth; ++i) {
    json next = map ? json::object() : json::array();
    inner = map ? &((*inner)["k"] = std::move(next)) : &inner->emplace_back(std::move(next));
  }
  return root;
}

// How deep the first-element chain of `value` is nested, walked without recursion.
int Depth(const json& value) {
  int depth = 0;
  for (const json* v = &value; v->is_structured(); v = &v->begin().value()) {
    ++depth;
    if (v->empty()) break;
  }
  return depth;
}

TEST(ValuesTest, ResultsNestedPastTheJsonLimitFailAndTheRunnerGoesOn) {
  ASSERT_EQ(base::JSONMaxDepth(), 128);
  const std::string script =
      "const handler = (n, map) => { let v = map ? {} : []; for (let i = 1; i < n; i++)"
      " v = map ? {k: v} : [v]; return v; }";
  struct Case {
    int depth;
    bool map;
    const char* failure;  // nullptr: the value comes out whole
  };
  const Case cases[] = {
      {128, false, nullptr},
      {128, true, nullptr},
      {129, false, "JSON nesting deeper than 128 levels"},
      {129, true, "JSON nesting deeper than 128 levels"},
      {5000, false, "JSON nesting deeper than 128 levels"},
      // Deeper than the engine's own JSON writer goes: its recursion limit answers first.
      {100000, false, ""},
      {100000, true, ""},
  };
  for (const Case& c : cases) {
    auto v = SharedRunner().Run(base::Context::Background(), script, {c.depth, c.map});
    if (!c.failure) {
      ASSERT_TRUE(v) << c.depth << ": " << v.error().Text();
      EXPECT_EQ(Depth(*v), c.depth);
      continue;
    }
    EXPECT_TRUE(FailsWith(v, errors::kCodeScriptHandlerThrow, c.failure))
        << c.depth << (c.map ? " map" : " list");
  }
  EXPECT_EQ(RunOk("const handler = () => 'alive'", {}), json("alive"));
}

TEST(ValuesTest, ArgumentsNestedPastTheJsonLimitAreRefused) {
  const std::string script =
      "const handler = (v) => { let d = 0; while (v !== null && typeof v === 'object') {"
      " d++; v = Array.isArray(v) ? v[0] : v.k; } return d; }";
  struct Case {
    int depth;
    bool map;
  };
  const Case cases[] = {{128, false}, {128, true}, {129, false}, {129, true}, {100000, false}};
  for (const Case& c : cases) {
    std::vector<json> args;
    args.push_back(Nested(c.depth, c.map));  // moved, not copied: a copy would recurse
    auto v = SharedRunner().Run(base::Context::Background(), script, args);
    if (c.depth <= 128) {
      ASSERT_TRUE(v) << c.depth << ": " << v.error().Text();
      EXPECT_EQ(*v, json(c.depth));
      continue;
    }
    EXPECT_TRUE(
        FailsWith(v, errors::kCodeScriptHandlerThrow, "JSON nesting deeper than 128 levels"))
        << c.depth << (c.map ? " map" : " list");
  }
}

TEST(ValuesTest, EveryLibraryIsUsableWithoutRequire) {
  struct Case {
    const char* body;
    json arg;
    json expected;
  };
  const Case cases[] = {
      {"_.sum(v)", {1, 2, 3}, 6},
      {"CryptoJS.MD5(v).toString()", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS.lib.WordArray.random(16).sigBytes", nullptr, 16},
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt(v, 'k').toString(), 'k')"
       ".toString(CryptoJS.enc.Utf8)",
       "secret", "secret"},
      {"moment.utc(v).add(1, 'day').format('YYYY-MM-DD')", "2024-02-28", "2024-02-29"},
      {"xmlJs.xml2js(v, {compact: true}).a.b._text", "<a><b>7</b></a>", "7"},
      {"formulajs.SUM(v)", {1, 2, 3.5}, 6.5},
      {"Array.from(iconv.encode(v, 'gbk'))", "中", {214, 208}},
      {"iconv.decode(Buffer.from(v), 'gbk')", {214, 208}, "中"},
      {"Buffer.from(v).toString('base64')", "hi", "aGk="},
      {"require('lodash') === _ && require('buffer').Buffer === Buffer"
       " && require('crypto-js') === CryptoJS && require('console') === console",
       nullptr, true},
  };
  // One interpreter for all cases: handler(i, v) applies case i to v.
  std::string script = "const cases = [";
  for (const Case& c : cases) script += std::string("(v) => ") + c.body + ",";
  script += "]; const handler = (i, v) => cases[i](v);";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(RunOk(script, {i, cases[i].arg}), cases[i].expected) << cases[i].body;
  }
}

// Each script below gets an interpreter of its own, so each starts with no library run.
TEST(ValuesTest, LibrariesRunOnFirstUseAndWhatTheScriptDidBeforeStands) {
  int runs = LibraryRuns();
  EXPECT_EQ(RunOk("const handler = (v) => v + 1", {1}), json(2));
  EXPECT_EQ(LibraryRuns(), runs) << "a script that uses no library ran one";
  EXPECT_EQ(RunOk("const handler = () => typeof _ + typeof _", {}), json("functionfunction"));
  // Lodash, and the buffer module every library sees as it starts, once each.
  EXPECT_EQ(LibraryRuns(), runs + 2);

  struct Case {
    const char* script;
    json expected;
  } cases[] = {
      // An assignment before the library ran stays; the library's other names are bound.
      {"_ = 5; const handler = () => [_, typeof lodash, lodash === require('lodash')]",
       {5, "function", true}},
      {"lodash = 1; const handler = () => [typeof _, lodash, _ === require('lodash')]",
       {"function", 1, true}},
      // A deleted name stays deleted when the library runs through another of its names.
      {"delete globalThis._; const handler = () => [typeof lodash, '_' in globalThis]",
       {"function", false}},
      // require runs the library and binds its names.
      {"const m = require('moment'); const handler = () => [m === moment, typeof m.utc]",
       {true, "function"}},
      {"const b = require('buffer'); const handler = () => [b.Buffer === Buffer, typeof b]",
       {true, "object"}},
      {"const handler = () => [typeof require('nope')]", nullptr},
      // The names are there before use, as plain globals would be.
      {"const handler = () => ['CryptoJS' in globalThis, "
       "Object.keys(globalThis).includes('iconv')]",
       {true, true}},
      {"const _ = 3; const handler = () => [_, typeof lodash]", {3, "function"}},
      // Libraries start seeing what preloading showed them: lodash saw the buffer module (not
      // its class) as `Buffer`, so its isBuffer knows no buffers.
      {"const handler = () => [_.isBuffer(Buffer.from('x')), Buffer.isBuffer(Buffer.from('x'))]",
       {false, true}},
  };
  for (const Case& c : cases) {
    auto v = SharedRunner().Run(base::Context::Background(), c.script, {});
    if (c.expected.is_null()) {
      EXPECT_FALSE(v) << c.script;
      continue;
    }
    ASSERT_TRUE(v) << c.script << ": " << v.error().Text();
    EXPECT_EQ(*v, c.expected) << c.script;
  }
}

TEST(ValuesTest, ConsoleWritesFormattedLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  RunOk(
      "const handler = () => { console.log('a %s b %d %%', 'x', 4.5, {k: [1]});"
      " console.warn('warned'); console.error(1, null, 'z'); }",
      {});
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    lines.push_back((*it)[1]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{R"(a x b 4.5 % {"k":[1]})", "warned", "1 null z"}))
      << err;
}

}  // namespace
}  // namespace script
