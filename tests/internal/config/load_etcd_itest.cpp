// Loading with the etcd pass against the test etcd: the file beats etcd on the same key, etcd
// supplies what the file does not set, and no etcd is read without endpoints.
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/service/config/etcd_docs.h"
#include "tests/service/config/scoped_env.h"
#include "tests/support/test_env.h"

namespace config {
namespace {

using configtest::EtcdDocs;
using configtest::WriteFile;

TEST(LoadEtcdTest, FileBeatsEtcdAndEtcdFillsTheRest) {
  EtcdDocs docs;
  docs.Put("driver.yaml", R"(
App: {RunMode: release, ServerName: from-etcd}
Operation: {Host: backend:10088}
Timeout: 9
Service: {CloseDriverInstruct: true}
)");
  std::string path = WriteFile(testsupport::TempDir(), "config.yaml",
                               "App:\n  RunMode: debug\n  EtcdConfig: " + docs.Prefix() +
                                   "\n  Etcd: {Endpoints: [" + testsupport::EtcdEndpoint() +
                                   "], DialTimeout: 5}\n");
  SettingsStore store;
  auto cfg = Load(path, store);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->App.RunMode, "debug");
  EXPECT_EQ(cfg->App.ServerName, "from-etcd");
  EXPECT_EQ(cfg->Operation.Host, "backend:10088");
  EXPECT_EQ(cfg->Timeout, 9);
  EXPECT_TRUE(cfg->Service.CloseDriverInstruct);
}

TEST(LoadEtcdTest, WithoutEndpointsEtcdIsNotRead) {
  EtcdDocs docs;
  docs.Put("driver.yaml", "App: {RunMode: release}\nTimeout: 9\n");
  std::string path = WriteFile(testsupport::TempDir(), "config.yaml",
                               "App:\n  EtcdConfig: " + docs.Prefix() + "\n");
  SettingsStore store;
  auto cfg = Load(path, store);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->App.RunMode, "");
  EXPECT_EQ(cfg->Timeout, 60);
}

}  // namespace
}  // namespace config
