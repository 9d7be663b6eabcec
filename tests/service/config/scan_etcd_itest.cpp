// The etcd pass against the test etcd: documents by key extension in ascending key order, then
// the file, then the environment; failures of the etcd source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/scan.h"
#include "tests/service/config/etcd_docs.h"
#include "tests/service/config/scoped_env.h"
#include "tests/support/test_env.h"

namespace config {
namespace {

using configtest::EtcdDocs;
using configtest::ScopedEnv;
using configtest::WriteFile;
using ::testing::StartsWith;

// Runs Scan against a running etcd, into a small record that holds an App beside a field of its
// own. EtcdDocs supplies the prefix and the connection settings, WriteFile the file and ScopedEnv
// the variable. The sources are merged field by field and the later one wins, so each expected
// value tells which source had the last word.
struct Doc {
  ::config::App App;
  int64_t Timeout = 0;
};
// Hands each field to the visitor under the name used in the documents. A field added to Doc has
// to be listed here too.
template <typename V>
void Fields(V& v, Doc& d) {
  v("App", d.App);
  v("Timeout", d.Timeout);
}

// RunMode passes through "etcd-a" and "etcd-b" and ends as "file". Version goes from "etcd-b" to
// "env".
TEST(ScanEtcdTest, DocumentsInKeyOrderThenFileThenEnvironment) {
  EtcdDocs docs;
  // Put out of order: the pass sorts by key.
  docs.Put("b.yaml", "App: {RunMode: etcd-b, Version: etcd-b}\nTimeout: 7\n");
  docs.Put("a.json", R"j({"App": {"ServerName": "etcd-a", "RunMode": "etcd-a",
                          "Redis": {"Password": "ENC(cmVkaXMtcHc=)"}}, "Timeout": 5})j");
  docs.Put("c.xml", "<c><App><LocaleDir>./etcd/locales</LocaleDir></App></c>");
  // The key has no extension, so it is passed over. Its unclosed brace would make the scan fail if
  // it were parsed.
  docs.Put("notes", "no dot: {not a document");
  std::string path = WriteFile(testsupport::TempDir(), "config.yaml",
                               "App: {RunMode: file, LocaleDir: ./file/locales}\n");
  ScopedEnv env("App.Version", "env");

  SettingsStore store;
  Doc doc;
  auto st = Scan(path, docs.Prefix(), EtcdDocs::Settings(), doc, store);
  ASSERT_TRUE(st) << st.error().Text();
  // a.json sets 5 and b.yaml 7; neither the file nor the environment sets it, so the higher key
  // wins.
  EXPECT_EQ(doc.Timeout, 7);
  EXPECT_EQ(doc.App.ServerName, "etcd-a");
  EXPECT_EQ(doc.App.RunMode, "file");
  EXPECT_EQ(doc.App.LocaleDir, "./file/locales");
  EXPECT_EQ(doc.App.Version, "env");
  // The field holds the plain password, not the ENC(...) text that was stored.
  EXPECT_EQ(doc.App.Redis.Password, "redis-pw");
}

// A prefix without keys is not an error; the file alone fills the record.
TEST(ScanEtcdTest, EmptyPrefixReadLeavesTheFile) {
  EtcdDocs docs;  // nothing under its prefix
  std::string path = WriteFile(testsupport::TempDir(), "config.json", R"({"Timeout": 3})");
  SettingsStore store;
  Doc doc;
  auto st = Scan(path, docs.Prefix(), EtcdDocs::Settings(), doc, store);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(doc.Timeout, 3);
}

// The file is good in all three cases, so each failure comes from etcd. The inner blocks end the
// life of their EtcdDocs, which removes its keys before the next case.
TEST(ScanEtcdTest, BadDocumentsAndUnreachableEtcdFailAsLoadErrors) {
  std::string path = WriteFile(testsupport::TempDir(), "config.json", R"({"Timeout": 3})");
  {
    EtcdDocs docs;
    docs.Put("a.toml", "Timeout = 1");
    SettingsStore store;
    Doc doc;
    auto st = Scan(path, docs.Prefix(), EtcdDocs::Settings(), doc, store);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "config load err, " + docs.Prefix() +
                                     "a.toml: unsupported format \"toml\" (json, yaml or xml)");
  }
  {
    EtcdDocs docs;
    docs.Put("a.json", "{\"Timeout\": ");
    SettingsStore store;
    Doc doc;
    auto st = Scan(path, docs.Prefix(), EtcdDocs::Settings(), doc, store);
    ASSERT_FALSE(st);
    // Only the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_THAT(st.error().Text(), StartsWith("config load err, " + docs.Prefix() + "a.json: "));
  }
  SettingsStore store;
  Doc doc;
  // A port that was free a moment ago has no listener, so the connection cannot succeed.
  std::string unreachable = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto st = Scan(path, "/cfg/", etcd::Settings{{unreachable}, 1, "", ""}, doc, store);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("config load err, "));
  // After the failed scan the store still holds an empty map, with nothing from the readable file.
  EXPECT_EQ(store.Snapshot(), Tree::object());
}

}  // namespace
}  // namespace config
