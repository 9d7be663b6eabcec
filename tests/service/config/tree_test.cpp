// Merging, ENC(...) decoding and key lookup on settings trees.
#include <gtest/gtest.h>

#include "service/config/tree.h"

namespace config {
namespace {

TEST(MergeTreeTest, MergesMapsRecursivelyAndReplacesEverythingElse) {
  Tree dst = Tree::parse(R"({
    "App": {"RunMode": "debug", "ServerName": "a", "Redis": {"Addrs": ["x", "y"]}},
    "Timeout": {"nested": 1},
    "Keep": 1
  })");
  // Each key tries one rule. RunMode is replaced inside a map that is merged, so ServerName stays.
  // The list ["x", "y"] becomes ["z"], not a joined list, and the map under Timeout gives way to a
  // plain 5. Keys are compared with case, so "app" is added beside "App".
  Tree src = Tree::parse(R"({
    "App": {"RunMode": "release", "Redis": {"Addrs": ["z"]}},
    "Timeout": 5,
    "app": {"RunMode": "test"}
  })");
  MergeTree(dst, src);
  EXPECT_EQ(dst, Tree::parse(R"({
    "App": {"RunMode": "release", "ServerName": "a", "Redis": {"Addrs": ["z"]}},
    "Timeout": 5,
    "Keep": 1,
    "app": {"RunMode": "test"}
  })"))
      << dst.dump();
}

TEST(MergeTreeTest, SetPathCreatesAndReplacesMapsOnTheWay) {
  Tree root = Tree::parse(R"({"App": "text", "Other": 1})");
  // App holds a text, which cannot have children, so it is replaced by a map and its old value is
  // lost. Etcd is then created inside it, and Other is left alone.
  SetPath(root, {"App", "Etcd", "Username"}, "u");
  EXPECT_EQ(root, Tree::parse(R"({"App": {"Etcd": {"Username": "u"}}, "Other": 1})"));
}

TEST(Base64Test, DecodesLikeTheStandardDecoderAndKeepsWhatPrecedesTheFirstBadGroup) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"aGVs\r\nbG8=", "hello"},  // line breaks are skipped
      {"aGVsbG8", "hel"},         // a cut group at the end yields nothing
      {"aGVs!G8=", "hel"},        // invalid character: the groups before it stay
      {"aGVsbG8=aGk=", "hello"},  // padding ends the data
      {"Q===", ""},               // padding after one character is invalid
      {"QQ=x", ""},               // "xx=" must be followed by a second '='
      {"!!!!", ""},
  };
  // Four characters carry up to three bytes. In "QUI=" the values 16, 20 and 8 give 16*4 + 1 = 65
  // and 4*16 + 2 = 66, which is "AB".
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Lenient(c.in), c.want) << c.in;
}

TEST(EncodedValuesTest, DecodesEncTextsAnywhereAndLeavesEverythingElse) {
  // The raw strings use the delimiter j because the ENC texts contain a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  Tree tree = Tree::parse(R"j({
    "a": "ENC(aGVsbG8=)",
    "empty": "ENC()",
    "open": "ENC(x",
    "lower": "enc(aGVsbG8=)",
    "inside": "xENC(aGVsbG8=)",
    "broken": "ENC(aGVs!!!!)",
    "short": "ENC(",
    "n": 5,
    "nested": {"list": ["ENC(aGk=)", {"deep": "ENC(aGk=)"}, 7, null]}
  })j");
  // Works in place and reaches into maps and lists. "broken" shows the lenient decoding: aGVs
  // gives "hel", and the bad group after it is dropped without an error.
  DecodeEncodedValues(tree);
  EXPECT_EQ(tree, Tree::parse(R"j({
    "a": "hello",
    "empty": "",
    "open": "ENC(x",
    "lower": "enc(aGVsbG8=)",
    "inside": "xENC(aGVsbG8=)",
    "broken": "hel",
    "short": "ENC(",
    "n": 5,
    "nested": {"list": ["hi", {"deep": "hi"}, 7, null]}
  })j"))
      << tree.dump();
}

TEST(FindKeyTest, PrefersTheExactKeyThenTheFirstKeyDifferingInCase) {
  Tree node = Tree::parse(R"({"TIMEOUT": 1, "timeout": 2, "Timeout": 3})");
  // The exact key is last in the text, so a search that stopped at the first match ignoring case
  // would return 1 here.
  EXPECT_EQ(*FindKey(node, "Timeout"), 3);
  EXPECT_EQ(*FindKey(node, "TimeOut"), 1);
  // A key must match in full; a prefix is not enough. A node that is not a map gives null as well,
  // so callers need no type check first.
  EXPECT_EQ(FindKey(node, "Time"), nullptr);
  EXPECT_EQ(FindKey(Tree("text"), "Timeout"), nullptr);
}

}  // namespace
}  // namespace config
