// The file pass: file and environment merged, ENC(...) decoding, the settings store and the
// failure texts; the etcd pass's checks that come before any connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/scan.h"
#include "tests/service/config/scoped_env.h"
#include "tests/support/test_env.h"

namespace config {
namespace {

using configtest::ScopedEnv;
using configtest::WriteFile;
using ::testing::StartsWith;

// A record shaped like a service's whole configuration.
struct Doc {
  ::config::App App;
  int64_t Timeout = 0;
};
// Pairs each key text with the member it belongs to and hands both to the visitor. A new member of
// Doc needs its own line here, or the visitor never meets it.
template <typename V>
void Fields(V& v, Doc& d) {
  v("App", d.App);
  v("Timeout", d.Timeout);
}

TEST(ScanFileTest, EnvironmentOverridesTheFileAndEncTextsAreDecodedAfterMerging) {
  // Both ENC texts hold Base64: c2VjcmV0 stands for "secret" and cGFzcw== for "pass". One arrives
  // through the file and the other through the environment, so decoding either source alone would
  // leave one of them raw.
  std::string dir = testsupport::TempDir();
  std::string path = WriteFile(dir, "config.yaml", R"(
App:
  RunMode: debug
  ServerName: driver
  Redis: {Password: ENC(c2VjcmV0)}
Timeout: 5
)");
  ScopedEnv env("Timeout", "30");
  // RunMode replaces the file's "debug" inside App, while ServerName has no variable and must
  // survive. That holds only if App is merged key by key, not replaced whole.
  env.Set("App.RunMode", "release");
  env.Set("App.Etcd.Password", "ENC(cGFzcw==)");
  SettingsStore store;
  Doc doc;
  auto st = ScanFile(path, doc, store);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(doc.Timeout, 30);
  EXPECT_EQ(doc.App.RunMode, "release");
  EXPECT_EQ(doc.App.ServerName, "driver");
  EXPECT_EQ(doc.App.Redis.Password, "secret");
  EXPECT_EQ(doc.App.Etcd.Password, "pass");
}

TEST(ScanFileTest, EachPassMergesIntoTheStoreSoEarlierKeysRemain) {
  std::string dir = testsupport::TempDir();
  std::string first =
      WriteFile(dir, "first.json", R"({"App": {"ServerName": "a", "RunMode": "x"}})");
  std::string second = WriteFile(dir, "second.json", R"({"App": {"RunMode": "y"}})");
  SettingsStore store;
  Doc doc;
  ASSERT_TRUE(ScanFile(first, doc, store));
  // A fresh Doc holds no values from the first pass, so the "a" expected below can only have come
  // through the store.
  Doc again;
  ASSERT_TRUE(ScanFile(second, again, store));
  EXPECT_EQ(again.App.ServerName, "a");
  EXPECT_EQ(again.App.RunMode, "y");
  EXPECT_EQ(store.Snapshot()["App"], Tree::parse(R"({"ServerName": "a", "RunMode": "y"})"));
}

TEST(ScanFileTest, FailuresCarryTheTextOfTheirStep) {
  std::string dir = testsupport::TempDir();
  // WriteFile runs while this table is built, so the files exist before the loop starts. Only
  // absent.yaml is never written.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir + "/absent.yaml", "config local load err, open " + dir + "/absent.yaml: "},
      {WriteFile(dir, "config.yml", "Timeout: 5\n"),
       "config local load err, " + dir + "/config.yml: unsupported format \"yml\""},
      {WriteFile(dir, "config.toml", "Timeout = 5\n"), "config local load err, "},
      {WriteFile(dir, "broken.json", "{"), "config local load err, " + dir + "/broken.json: "},
      {WriteFile(dir, "typed.json", R"({"Timeout": "soon"})"),
       R"(config decode err, Timeout: cannot decode text "soon" into an integer)"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps keys merged by one case from reaching the next.
    SettingsStore store;
    Doc doc;
    auto st = ScanFile(c.path, doc, store);
    ASSERT_FALSE(st) << c.path;
    // Only the start is compared, because some messages go on with text from the system or a
    // parser.
    EXPECT_THAT(st.error().Text(), StartsWith(c.want));
  }
}

TEST(ScanTest, EmptyPrefixFailsBeforeConnecting) {
  std::string dir = testsupport::TempDir();
  std::string path = WriteFile(dir, "config.yaml", "Timeout: 5\n");
  SettingsStore store;
  Doc doc;
  // Nothing listens there; the prefix check comes first.
  auto st = Scan(path, "", etcd::Settings{{"127.0.0.1:1"}, 1, "", ""}, doc, store);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "get etcd config err, path invalid");
  // The file itself is valid and holds Timeout, yet none of its keys may be in the store after
  // this failure.
  EXPECT_EQ(store.Snapshot(), Tree::object());
}

TEST(ScanTest, EtcdSettingsComeFromTheEtcdSection) {
  // Filled by position: endpoints, dial timeout, user name, password. All four values differ, so a
  // swapped pair would show up below.
  EtcdSection section{{"a:1", "b:2"}, 7, "user", "pw"};
  etcd::Settings s = ToEtcdSettings(section);
  EXPECT_EQ(s.Endpoints, section.Endpoints);
  EXPECT_EQ(s.DialTimeout, 7);
  EXPECT_EQ(s.Username, "user");
  EXPECT_EQ(s.Password, "pw");
}

}  // namespace
}  // namespace config
