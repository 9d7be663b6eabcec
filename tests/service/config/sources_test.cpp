// Documents by extension (JSON, YAML, XML), the file and directory source, the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/sources.h"
#include "tests/service/config/scoped_env.h"
#include "tests/support/test_env.h"

namespace config {
namespace {

using configtest::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same settings in each format give the same tree.
TEST(ParseDocumentTest, JsonYamlAndXmlGiveTheSameTree) {
  // Timeout is a text here because YAML and XML scalars arrive as texts, so the JSON input has to
  // quote its 30 to match. Endpoints appears at two depths, once as a list of texts and once as a
  // list of maps.
  Tree want = Tree::parse(R"({
    "App": {"ServerName": "driver", "Etcd": {"Endpoints": ["a:1", "b:2"]},
            "Endpoints": [{"Host": "h1"}, {"Host": "h2"}]},
    "Timeout": "30"
  })");
  const char* json = R"({"App": {"ServerName": "driver", "Etcd": {"Endpoints": ["a:1", "b:2"]},
      "Endpoints": [{"Host": "h1"}, {"Host": "h2"}]}, "Timeout": "30"})";
  // The unquoted a:1 is still one text, since a colon with no space after it does not start a map
  // in YAML. The unquoted 30 must come out as "30".
  const char* yaml = R"(
App:
  ServerName: driver
  Etcd:
    Endpoints: [a:1, "b:2"]
  Endpoints:
    - Host: h1
    - Host: h2
Timeout: 30
)";
  // The root element's name does not appear in the tree. Sibling elements with the same name
  // become a list: two Endpoints holding text give ["a:1", "b:2"], and two holding a Host give a
  // list of maps.
  const char* xml = R"(<?xml version="1.0"?>
<config>
  <App>
    <ServerName>driver</ServerName>
    <Etcd><Endpoints>a:1</Endpoints><Endpoints>b:2</Endpoints></Etcd>
    <Endpoints><Host>h1</Host></Endpoints>
    <Endpoints><Host>h2</Host></Endpoints>
  </App>
  <Timeout>30</Timeout>
</config>)";
  // The extension in the name selects the parser, so the name in each pair has to fit its text.
  for (auto [name, text] : {std::pair{"c.json", json}, {"c.yaml", yaml}, {"c.xml", xml}}) {
    auto tree = ParseDocument(name, text);
    ASSERT_TRUE(tree) << name << ": " << tree.error().Text();
    EXPECT_EQ(*tree, want) << name << ": " << tree->dump();
  }
}

// Covers the XML shapes that have no direct counterpart in a tree. The port attribute leaves no
// key, an empty element becomes an empty text, and the spaces around "spaced" are kept. A single
// Addrs stays the text "a,b", neither split at the comma nor wrapped in a list. CDATA content is
// taken as it stands, including < and &.
TEST(ParseDocumentTest, XmlSingleEmptyAndAttributedElements) {
  auto tree = ParseDocument("c.xml", R"(<anything>
    <Server port="1"><Metadata/><HTTP><Host> spaced </Host></HTTP></Server>
    <Addrs>a,b</Addrs>
    <!-- comment --><Password><![CDATA[<x&y>]]></Password>
  </anything>)");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tree, Tree::parse(R"({
    "Server": {"Metadata": "", "HTTP": {"Host": " spaced "}},
    "Addrs": "a,b",
    "Password": "<x&y>"
  })"))
      << tree->dump();
}

// A scalar keeps its spelling, so 0123 does not lose its zero and true does not become a boolean.
// Only ~, an unquoted null and a missing value give null; the quoted "null" stays a text.
TEST(ParseDocumentTest, YamlScalarsStayTextsExceptNulls) {
  auto tree = ParseDocument("c.yaml", R"(
plain: 0123
quoted: "true"
flag: true
tilde: ~
word: null
quotedNull: "null"
empty:
)");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tree, Tree::parse(R"({"plain": "0123", "quoted": "true", "flag": "true",
    "tilde": null, "word": null, "quotedNull": "null", "empty": null})"))
      << tree->dump();
  // An empty YAML document counts as an empty map, although other documents without a map at the
  // top level are refused.
  auto empty = ParseDocument("c.yaml", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Tree::object());
}

TEST(ParseDocumentTest, NameWithoutDotGivesNoKeys) {
  // The second name has a dot only in a directory part, which must not count as an extension. The
  // text would fail in a real parser, so success shows that it was not parsed.
  for (const char* name : {"config", "/cfg/v1.d/driver", ""}) {
    auto tree = ParseDocument(name, "not parsed at all {");
    ASSERT_TRUE(tree) << name;
    EXPECT_EQ(*tree, Tree::object()) << name;
  }
}

TEST(ParseDocumentTest, UnknownExtensionsSyntaxErrorsAndNonMapsFail) {
  // Extensions are matched by exact spelling: yml and JSON are refused although yaml and json are
  // known, and a name ending in a dot has an empty extension. Empty XML fails, unlike empty YAML.
  // For syntax errors the table gives only the start of the parser library's message.
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"config.toml", "a = 1", "config.toml: unsupported format \"toml\""},
      {"config.yml", "a: 1", "config.yml: unsupported format \"yml\""},
      {"config.JSON", "{}", "unsupported format \"JSON\""},
      {"config.", "{}", "unsupported format \"\""},
      {"c.json", "{\"a\": ", "c.json: [json.exception.parse_error"},
      {"c.yaml", "a: [1, 2", "c.yaml: yaml-cpp: error"},
      {"c.xml", "<a><b></a>", "c.xml: XML error at offset"},
      {"c.xml", "", "c.xml: XML"},
      {"c.json", "[1, 2]", "c.json: the top level is not a map"},
      {"c.yaml", "- a\n- b\n", "c.yaml: the top level is not a map"},
  };
  for (const auto& c : cases) {
    auto tree = ParseDocument(c.name, c.text);
    ASSERT_FALSE(tree) << c.name << " " << c.text;
    EXPECT_THAT(tree.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

TEST(FileSourceTest, ReadsOneFileAndReportsAMissingOne) {
  std::string dir = testsupport::TempDir();
  auto tree = LoadFileSource(WriteFile(dir, "config.yaml", "Timeout: 5\n"));
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tree, Tree::parse(R"({"Timeout": "5"})"));

  auto missing = LoadFileSource(dir + "/absent.yaml");
  ASSERT_FALSE(missing);
  // The message begins with the path that was opened and ends with the system's own error text.
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/absent.yaml: No such file or directory");
  // A name without a dot is still read: a missing one fails too.
  EXPECT_FALSE(LoadFileSource(dir + "/absent"));
}

TEST(FileSourceTest, DirectoryReadsFilesInNameOrderSkippingDotFilesAndSubdirectories) {
  std::string dir = testsupport::TempDir();
  // Written before a.json, so the order of creation differs from the order of names and cannot
  // produce the expected result by accident.
  WriteFile(dir, "b.yaml", "App: {RunMode: from-b, ServerName: b}\nTimeout: 2\n");
  WriteFile(dir, "a.json", R"({"App": {"RunMode": "from-a", "Version": "a"}, "Timeout": 1})");
  WriteFile(dir, "c.xml", "<c><Timeout>3</Timeout></c>");
  WriteFile(dir, "README", "no dot: read, no keys");
  // The toml extension is unsupported, so reading this file, or the one in the subdirectory, would
  // make the whole load fail instead of passing unnoticed.
  WriteFile(dir, ".hidden.toml", "would fail");
  WriteFile(dir, "sub/d.toml", "would fail");
  auto tree = LoadFileSource(dir);
  ASSERT_TRUE(tree) << tree.error().Text();
  // Later names win key by key. Timeout goes from 1 in a.json to "2" in b.yaml to "3" in c.xml.
  // RunMode is replaced by b.yaml, while Version from a.json remains because no later file sets
  // it.
  EXPECT_EQ(*tree, Tree::parse(R"({"App": {"RunMode": "from-b", "Version": "a", "ServerName": "b"},
                                   "Timeout": "3"})"))
      << tree->dump();

  // One unsupported file fails the whole directory, even though the files before it in name order
  // load well.
  WriteFile(dir, "d.toml", "x = 1");
  auto bad = LoadFileSource(dir);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("d.toml: unsupported format \"toml\""));
}

TEST(EnvironmentSourceTest, EveryVariableIsATextAndDotsNest) {
  // Only the first = separates name from value, so WITH keeps "eq=sign". A variable with nothing
  // after the = is kept as an empty text, and the comma in Endpoints does not split it into a list
  // here.
  std::string v1 = "Timeout=30", v2 = "App.RunMode=release", v3 = "App.Etcd.Endpoints=a,b",
              v4 = "PATH=/bin", v5 = "EMPTY=", v6 = "WITH=eq=sign";
  // Shaped like the process's environ: writable char pointers ended by a null pointer. They point
  // into the strings above, which must stay alive and unchanged during the call.
  char* envp[] = {v1.data(), v2.data(), v3.data(), v4.data(), v5.data(), v6.data(), nullptr};
  EXPECT_EQ(LoadEnvironmentSource(envp), Tree::parse(R"({
    "App": {"Etcd": {"Endpoints": "a,b"}, "RunMode": "release"},
    "EMPTY": "", "PATH": "/bin", "Timeout": "30", "WITH": "eq=sign"
  })"));

  configtest::ScopedEnv env("App.ServerName", "from-env");
  // Without an argument the process's own environment is read. Only the one key is checked, since
  // the other variables depend on the machine.
  Tree process = LoadEnvironmentSource();
  EXPECT_EQ(process["App"]["ServerName"], "from-env");
}

}  // namespace
}  // namespace config
