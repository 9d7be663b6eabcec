// Loading the service's configuration: Timeout defaults, environment overrides, ENC(...) values,
// the failure texts, the default file, printing with secrets masked, and MustLoad.
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/service/config/scoped_env.h"
#include "tests/support/test_env.h"

namespace config {
namespace {

using configtest::ScopedEnv;
using configtest::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each load gets its own store, so settings read by one case cannot show up in the next.
errors::Result<Config> LoadFresh(const std::string& path) {
  SettingsStore store;
  return Load(path, store);
}

// Variables that would otherwise leak into the tests from the surrounding environment.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // Timeout is cleared in three spellings because the environment is matched in more than one: a
    // case below overrides it through TIMEOUT.
    for (const char* name : {"Timeout", "TIMEOUT", "timeout", "App", "Operation", "Service"}) {
      env_.Set(name, std::nullopt);
    }
  }
  ScopedEnv env_;
  std::string dir_ = testsupport::TempDir();
};

// Zero counts as not set, whichever source it comes from. In the last case the file says 5 and the
// environment 0, and the result is 60, so the default has to be applied after the override;
// applied before it, the result would be 0.
TEST_F(ConfigTest, TimeoutDefaultsTo60AndEnvironmentOverridesIt) {
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> env;
    int64_t want;
  } cases[] = {
      {"App: {ServerName: driver}\n", {}, 60},
      {"Timeout: 0\n", {}, 60},
      {"Timeout: 5\n", {}, 5},
      {"Timeout: 5\n", {{"Timeout", "30"}}, 30},
      {"App: {ServerName: driver}\n", {{"TIMEOUT", "30"}}, 30},
      {"Timeout: 5\n", {{"Timeout", "0"}}, 60},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the variables of one case end with it and do not override
    // the file of the next.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    auto cfg = LoadFresh(WriteFile(dir_, "config.yaml", c.file));
    ASSERT_TRUE(cfg) << c.file << cfg.error().Text();
    EXPECT_EQ(cfg->Timeout, c.want) << c.file;
  }
}

// Decoding applies to strings at any depth, list elements included. ENC() yields an empty string,
// while text without the closing parenthesis is not taken as encoded and stays as written.
TEST_F(ConfigTest, EncValuesAreDecodedWhileLoading) {
  auto cfg = LoadFresh(WriteFile(dir_, "config.json", R"j({
    "App": {"Database": {"MySQL": {"Password": "ENC(cm9vdC1wdw==)"},
                         "Postgres": {"Password": "ENC()"}},
            "Redis": {"Password": "ENC(x", "Addrs": ["ENC(MTI3LjAuMC4xOjYzNzk=)"]}},
    "Operation": {"Host": "ENC(b3A6MTAwODg=)"}
  })j"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->App.Database.MySQL.Password, "root-pw");
  EXPECT_EQ(cfg->App.Database.Postgres.Password, "");
  EXPECT_EQ(cfg->App.Redis.Password, "ENC(x");
  EXPECT_EQ(cfg->App.Redis.Addrs, TextList{"127.0.0.1:6379"});
  EXPECT_EQ(cfg->Operation.Host, "op:10088");
}

// The element names differ in case from the fields they fill, both all lower and all upper. XML
// carries only text, so "true" also has to be converted to a flag here.
TEST_F(ConfigTest, ServiceSectionsAndCaseInsensitiveKeys) {
  auto cfg = LoadFresh(WriteFile(dir_, "config.xml", R"(<config>
    <app><runmode>release</runmode><SERVERNAME>driver</SERVERNAME></app>
    <operation><schema>https</schema></operation>
    <service><closeDriverInstruct>true</closeDriverInstruct></service>
  </config>)"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->App.RunMode, "release");
  EXPECT_EQ(cfg->App.ServerName, "driver");
  EXPECT_EQ(cfg->Operation.Schema, "https");
  EXPECT_TRUE(cfg->Service.CloseDriverInstruct);
  // Not named in the file, so it keeps its default while its neighbour in the same section is set.
  EXPECT_FALSE(cfg->Service.CloseLogWithService);
}

// The text of config.yml is one that loads under the name config.yaml, so it is the extension that
// is refused. The typed case fails later, at decoding, and its message gives the full path of the
// field and the offending text.
TEST_F(ConfigTest, FailuresCarryTheirTexts) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"config.yml", "Timeout: 5\n", "config local load err, "},
      {"config.toml", "Timeout = 5\n", "config local load err, "},
      {"typed.yaml", "Service: {CloseDriverInstruct: maybe}\n",
       R"(config decode err, Service.CloseDriverInstruct: cannot decode text "maybe" into a flag)"},
      // Endpoints without a key prefix: no connection is tried.
      {"noprefix.yaml", "App: {Etcd: {Endpoints: [127.0.0.1:1], DialTimeout: 1}}\n",
       "get etcd config err, path invalid"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(WriteFile(dir_, c.name, c.text));
    ASSERT_FALSE(cfg) << c.name;
    // Only the start is compared, because what follows can depend on the path or on a library's
    // wording.
    EXPECT_THAT(cfg.error().Text(), StartsWith(c.want)) << c.name;
  }
}

TEST_F(ConfigTest, UnreachableEtcdFailsTheLoadAfterTheDialTimeout) {
  // A port expected to have no listener, so that the connection fails. EtcdConfig is set this
  // time, which takes the load past the "path invalid" check of the previous test.
  int port = testsupport::FreePort();
  auto cfg =
      LoadFresh(WriteFile(dir_, "config.yaml",
                          "App:\n  EtcdConfig: /cfg/driver\n  Etcd:\n    Endpoints: [127.0.0.1:" +
                              std::to_string(port) + "]\n    DialTimeout: 1\n"));
  ASSERT_FALSE(cfg);
  // The text lacks the word "local": the file itself was read, and the failure comes from the etcd
  // pass.
  EXPECT_THAT(cfg.error().Text(), StartsWith("config load err, "));
}

TEST_F(ConfigTest, DefaultFileLoadsWithoutSecrets) {
  // The default file names a local etcd; an empty list from the environment skips that pass.
  ScopedEnv env("App.Etcd.Endpoints", "");
  // This reads the configuration shipped in the source tree, so a change to that file has to keep
  // the values below or change them here too.
  auto cfg = LoadFresh(testsupport::SourcePath("configs/config.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const App& app = cfg->App;
  EXPECT_EQ(app.ServerName, "driver");
  EXPECT_EQ(app.Database.DBType, "sqlite3");
  EXPECT_FALSE(app.Database.Sqlite3.Path.empty());
  EXPECT_EQ(app.Redis.Addrs, TextList{"127.0.0.1:6379"});
  EXPECT_EQ(app.Log.Level, 4);
  EXPECT_EQ(app.LocaleDir, "./configs/locales");
  EXPECT_GT(app.Server.HTTP.Port, 0);
  EXPECT_GT(app.Server.GRPC.Port, 0);
  // The environment empties only the endpoint list; the key prefix and the dial timeout still come
  // from the file.
  EXPECT_FALSE(app.EtcdConfig.empty());
  EXPECT_GT(app.Etcd.DialTimeout, 0);
  // The shipped file must leave the secrets empty; a value committed there fails the test.
  EXPECT_TRUE(app.JWTAuth.SigningKey.empty());
  EXPECT_TRUE(app.Redis.Password.empty());
  EXPECT_TRUE(app.Etcd.Password.empty());
  EXPECT_GT(cfg->Timeout, 0);
}

TEST(PrintWithJSONTest, PrintsTheRecordWithSecretsMaskedOnlyWhenAsked) {
  Config cfg;
  cfg.App.PrintConfig = true;
  cfg.App.ServerName = "<driver&>";
  cfg.App.Etcd.Password = "etcd-pw";
  cfg.App.Database.MySQL.Password = "mysql-pw";
  cfg.App.Redis.Password = "redis-pw";
  cfg.App.JWTAuth.SigningKey = "key";
  cfg.Timeout = 60;
  std::ostringstream out;
  PrintWithJSON(cfg, out);
  std::string text = out.str();
  // The signing key is searched with its quotes, so that only a whole value matches and not a part
  // of some longer word.
  for (const char* secret : {"etcd-pw", "mysql-pw", "redis-pw", "\"key\""}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret)));
  }
  // The indent is one space per level: App stands at one, its fields at two, and a Password in a
  // section directly under App at three.
  EXPECT_THAT(text, StartsWith("{\n \"App\": {\n  \"Version\": \"\",\n"));
  EXPECT_THAT(text, HasSubstr("\n   \"Password\": \"******\""));
  EXPECT_THAT(text, HasSubstr(R"j("ServerName": "\u003cdriver\u0026\u003e")j"));
  EXPECT_THAT(text, HasSubstr("\n \"Timeout\": 60,\n \"Service\": {"));
  EXPECT_EQ(text.back(), '\n');
  // The ordered variant keeps the keys as they were printed; the plain json type would sort them
  // and hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"App", "Operation", "Timeout", "Service", "Limits",
                                            "Executors"}));
  EXPECT_EQ(parsed["App"]["JWTAuth"]["SigningKey"], "******");

  cfg.App.PrintConfig = false;
  std::ostringstream silent;
  PrintWithJSON(cfg, silent);
  // With PrintConfig off nothing is written, not even the final newline.
  EXPECT_EQ(silent.str(), "");
}

TEST(MustLoadDeathTest, FailurePrintsTheTextWithDateAndTimeAndExitsWithStatus1) {
  // This style runs the test again in a fresh child process, and the exit happens there. The
  // parent does not call MustLoad itself, so its single run is still left for the test below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = WriteFile(testsupport::TempDir(), "config.toml", "Timeout = 5\n");
  // The pattern is matched against the child's standard error, and the leading ^ requires the date
  // to come first.
  EXPECT_EXIT(MustLoad(path), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config local load err, ");
}

TEST(MustLoadTest, RunsOnceEvenFromSeveralThreads) {
  std::string dir = testsupport::TempDir();
  std::string good = WriteFile(dir, "config.yaml", "App: {ServerName: once}\nTimeout: 7\n");
  std::vector<std::thread> threads;
  // The threads refer to good in this scope, which is sound because all are joined before it ends.
  // The joins also make the loaded values visible to the checks that follow.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { MustLoad(good); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(C().App.ServerName, "once");
  EXPECT_EQ(C().Timeout, 7);
  // Later calls do nothing, not even fail on a file that would not load.
  MustLoad(dir + "/absent.toml");
  // Getting here already shows that no load was tried, since a failed one would have ended the
  // process with status 1.
  EXPECT_EQ(C().App.ServerName, "once");
}

}  // namespace
}  // namespace config
