// Parsing of outside JSON under the process-wide nesting limit: the limit holds at exactly N
// levels, documents far deeper are refused without exhausting the stack, and everything else
// parses (or fails) exactly as nlohmann's own parser.
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace base {
namespace {

std::string NestedArrays(int depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

std::string NestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"k":)";
  return out + "1" + std::string(depth, '}');
}

// Objects and arrays taking turns: {"k":[{"k":[ ... ]}]}
std::string NestedMixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? R"({"k":)" : "[";
    close = (i % 2 == 0 ? "}" : "]") + close;
  }
  return open + "true" + close;
}

// The limit is process-wide: every test sets its own and puts the default back.
class JSONDepthTest : public ::testing::Test {
 protected:
  void TearDown() override { SetJSONMaxDepth(kDefaultJSONMaxDepth); }
};

TEST_F(JSONDepthTest, TheLimitHoldsAtExactlyNLevels) {
  struct Case {
    const char* name;
    std::string (*make)(int);
  } shapes[] = {{"arrays", NestedArrays}, {"objects", NestedObjects}, {"mixed", NestedMixed}};
  for (int limit : {1, 7, kDefaultJSONMaxDepth}) {
    SetJSONMaxDepth(limit);
    ASSERT_EQ(JSONMaxDepth(), limit);
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " under " + std::to_string(limit));
      std::string at = shape.make(limit), over = shape.make(limit + 1);
      auto ok = ParseJSON(at);
      ASSERT_TRUE(ok) << ok.error().Text();
      EXPECT_EQ(*ok, nlohmann::json::parse(at));
      auto ordered = ParseOrderedJSON(at);
      ASSERT_TRUE(ordered) << ordered.error().Text();
      EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(at).dump());

      std::string refusal = "JSON nesting deeper than " + std::to_string(limit) + " levels";
      auto refused = ParseJSON(over);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Text(), refusal);
      auto refused_ordered = ParseOrderedJSON(over);
      ASSERT_FALSE(refused_ordered);
      EXPECT_EQ(refused_ordered.error().Text(), refusal);
      EXPECT_THROW(ParseJSONOrThrow(over), nlohmann::json::parse_error);
      EXPECT_THROW(ParseOrderedJSONOrThrow(over), nlohmann::json::parse_error);
    }
  }
}

TEST_F(JSONDepthTest, TheDefaultIs128AndNonPositiveLimitsAreIgnored) {
  EXPECT_EQ(JSONMaxDepth(), 128);
  SetJSONMaxDepth(0);
  SetJSONMaxDepth(-5);
  EXPECT_EQ(JSONMaxDepth(), 128);
  EXPECT_TRUE(ParseJSON(NestedArrays(128)));
  EXPECT_FALSE(ParseJSON(NestedArrays(129)));
}

// 100000 levels overflow the stack of any recursive copy, dump or destruction of the document;
// refused at the parse, none of those ever runs.
TEST_F(JSONDepthTest, HugeNestingIsRefusedWithoutCrashing) {
  const int deep = 100000;
  std::string unclosed;  // never closed: refused for its depth before the end is reached
  for (int i = 0; i < deep; ++i) unclosed += R"({"k":)";
  for (const std::string& text : {NestedArrays(deep), NestedObjects(deep), NestedMixed(deep),
                                  std::string(deep, '['), unclosed}) {
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), "JSON nesting deeper than 128 levels");
    EXPECT_FALSE(ParseOrderedJSON(text));
    EXPECT_THROW(ParseJSONOrThrow(text), nlohmann::json::parse_error);
  }
}

TEST_F(JSONDepthTest, OrdinaryDocumentsAndParseErrorsAreUnchanged) {
  for (const char* text : {R"({"b":[1,2.5,"x",null,true],"a":{"c":-3}})", "[]", "{}", "\"text\"",
                           "42", "null", " [ 1 , { } ] ", R"({"big":18446744073709551615})"}) {
    SCOPED_TRACE(text);
    auto doc = ParseJSON(text);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(*doc, nlohmann::json::parse(text));
    auto ordered = ParseOrderedJSON(text);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
  }
  // Declaration order survives in the ordered form.
  EXPECT_EQ(ParseOrderedJSON(R"({"z":1,"a":2})")->dump(), R"({"z":1,"a":2})");

  for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul", "[1] x", "{\"a\" 1}", "'a'"}) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      nlohmann::json accepted = nlohmann::json::parse(text);
      FAIL() << "nlohmann accepted it as " << accepted.dump();
    } catch (const nlohmann::json::parse_error& e) {
      expected = e.what();
    }
    auto doc = ParseJSON(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), expected);
    EXPECT_THROW(ParseJSONOrThrow(text), nlohmann::json::parse_error);
  }
}

}  // namespace
}  // namespace base
