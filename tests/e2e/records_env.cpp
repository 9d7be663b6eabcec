// Start and stop of the services behind RecordsFixture: the simulators, the service's
// configuration per dialect and the service itself.
#include "tests/e2e/records_env.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/store/db.h"
#include "tests/apiclient/keys.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The same text goes to backend-sim on its command line and to the service in the Operation
// section, so both sides take it from here.
constexpr char kPlainText[] = "records-e2e";

// The first line of `out` that starts with `prefix`, without the prefix ("" when none).
std::string LineAfter(const std::string& out, const std::string& prefix) {
  size_t at = out.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  // When no newline follows, the length becomes very large and substr cuts it to the end of the
  // text, so an unfinished last line is returned as well.
  return out.substr(at, out.find('\n', at) - at);
}

// The result is used twice: written into the service's configuration, and at the end to open the
// server again and drop the project. The brace lists fill the fields by position, so their order
// must follow the structs. The SQLite file lies in the run's own directory.
store::Settings StoreSettings(Dialect d, const std::string& dir) {
  store::Settings s;
  s.DBType = DialectName(d);
  s.MaxOpenConns = 8;
  s.MaxIdleConns = 4;
  if (d == Dialect::kPostgres) {
    auto pg = testsupport::Postgres();
    s.Postgres = {pg.host, pg.port, pg.user, pg.password, "postgres", "disable"};
  } else if (d == Dialect::kMySQL) {
    auto my = testsupport::MySQL();
    s.MySQL = {my.host, my.port, my.user, my.password, "", "charset=utf8mb4"};
  } else {
    s.Sqlite3.Path = dir + "/db/driver.db";
  }
  return s;
}

// The sections of all three databases are written whatever the dialect; DBType tells which one is
// meant.
Json DatabaseSection(const store::Settings& s) {
  return {{"DBType", s.DBType},
          {"MaxOpenConns", s.MaxOpenConns},
          {"MaxIdleConns", s.MaxIdleConns},
          {"MySQL",
           {{"Host", s.MySQL.Host},
            {"Port", s.MySQL.Port},
            {"User", s.MySQL.User},
            {"Password", s.MySQL.Password},
            {"DBName", s.MySQL.DBName},
            {"Parameters", s.MySQL.Parameters}}},
          {"Postgres",
           {{"Host", s.Postgres.Host},
            {"Port", s.Postgres.Port},
            {"User", s.Postgres.User},
            {"Password", s.Postgres.Password},
            {"DBName", s.Postgres.DBName},
            {"SSLMode", s.Postgres.SSLMode}}},
          {"Sqlite3", {{"Path", s.Sqlite3.Path}}}};
}

// This runs from a destructor, so it is best effort: a server that can't be opened is skipped, and
// the result of the drop is discarded. The cleanup comes last because the drop still needs the
// open connection.
void DropProject(const store::Settings& store, const std::string& project) {
  auto opened = store::NewDB(store);
  if (!opened) return;
  (void)opened->db->DropDB(base::Context(), project);
  opened->cleanup();
}

// The fixture's text with every "{project}" replaced by the suite's project id.
std::string WithProject(const Json& fixture, const std::string& project) {
  // Replacing in the dumped text reaches keys and values at any depth. The project id goes in
  // unescaped, so it must hold no quotes or backslashes.
  std::string text = fixture.dump();
  const std::string mark = "{project}";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), project);
    // The search goes on behind the inserted id, so inserted text is never searched again and the
    // loop ends.
    at += project.size();
  }
  return text;
}

// Starts backend-sim with a fresh key pair; `signing_pem` receives the private half.
void StartBackend(RecordsEnv& env, const Json& fixture, std::string* signing_pem) {
  // The ASSERT below needs a function that returns void, which is why the key comes back through a
  // pointer. It is set only once the simulator is up.
  auto keys = keytest::NewKeyPair();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // simulator starts and reads it.
  std::ofstream(env.dir + "/pub.pem") << keys.public_;
  std::ofstream(env.dir + "/backend.json") << WithProject(fixture, env.project);
  env.backend_record = env.dir + "/backend-requests.jsonl";
  env.backend = std::make_unique<testsupport::Process>(
      testsupport::BinaryPath("tools/backend-sim/backend-sim"),
      std::vector<std::string>{"--public-key", env.dir + "/pub.pem", "--fixture",
                               env.dir + "/backend.json", "--plain-text", kPlainText, "--record",
                               env.backend_record});
  // The address is known only from this output line, so it has to appear before the host is read
  // from it.
  ASSERT_TRUE(env.backend->WaitForOutput("backend-sim listening on", 20s)) << env.backend->Output();
  env.backend_host = LineAfter(env.backend->Output(), "backend-sim listening on ");
  *signing_pem = keys.pkcs1;
}

// Reads the ports, the directory, the store, the key and the backend's host from `env`, so it may
// be called only after StartBackend has filled in backend_host. The name and the tag go into the
// etcd path, the Redis prefix and the metadata, which keeps runs that share those servers apart.
Json BaseConfig(const RecordsEnv& env, const std::string& signing_pem) {
  return {{"App",
           {{"ServerName", env.name},
            {"RunMode", "debug"},
            {"EtcdConfig", "/config/" + env.name + "/"},
            {"Etcd", {{"Endpoints", {testsupport::EtcdEndpoint()}}, {"DialTimeout", 5}}},
            {"Log", {{"Level", 4}, {"Format", "text"}, {"Output", "stdout"}}},
            {"Database", DatabaseSection(env.store)},
            {"Redis", {{"Addrs", {testsupport::RedisAddr()}}}},
            {"Server",
             {{"HTTP",
               {{"Host", "127.0.0.1"},
                {"Port", env.http_port},
                {"Timeout", 60},
                {"MaxContentLength", kBodyLimit}}},
              {"GRPC", {{"Host", "127.0.0.1"}, {"Port", env.grpc_port}, {"Timeout", 60}}}}},
            {"LocaleDir", env.dir + "/locales"},
            {"Swagger", true},
            {"JWTAuth",
             {{"SigningMethod", "HS256"},
              {"SigningKey", env.key},
              {"Expired", 3600},
              {"RedisPrefix", env.name + ":"}}},
            {"API",
             {{"Metadata", {{"sim", env.tag}}},
              {"Type", "tenant"},
              {"AK", simtest::kAK},
              {"SK", simtest::kSK},
              {"Timeout", 10}}}}},
          {"Operation",
           {{"Schema", "http"},
            {"Host", env.backend_host},
            {"SigningKey", signing_pem},
            {"PlainText", kPlainText}}},
          {"Timeout", 60}};
}

void StartDriver(RecordsEnv& env, const std::string& signing_pem, const std::string& extra) {
  namespace fs = std::filesystem;
  fs::create_directories(env.dir + "/conf");
  // Without the recursive option this copies the files directly inside the directory and not its
  // subdirectories. The target is the LocaleDir named in the configuration.
  fs::copy(testsupport::SourcePath("configs/locales"), env.dir + "/locales");
  std::ofstream(env.dir + "/conf/10-base.json") << BaseConfig(env, signing_pem).dump(2);
  // The extra settings get a file of their own, whose name sorts after the base file; with no
  // extra text there is none.
  if (!extra.empty()) std::ofstream(env.dir + "/conf/90-extra.yaml") << extra;
  env.driver =
      std::make_unique<testsupport::Process>(testsupport::BinaryPath("cmd/driver/driver"),
                                             std::vector<std::string>{"-c", env.dir + "/conf"});
  std::string probe = "http://127.0.0.1:" + std::to_string(env.http_port) + "/driver/health-probe";
  // 600 rounds with a pause of 50 ms give the service at least 30 seconds. The loop also stops as
  // soon as the process has exited, so a failed start is reported without waiting out the time.
  for (int i = 0; i < 600 && env.driver->Running(); ++i) {
    // Any HTTP status will do, a 404 included: the probe asks only whether the server answers, so
    // its path needs no route.
    if (testsupport::HttpRequest("GET", probe, "", {}, 500).status != 0) return;
    std::this_thread::sleep_for(50ms);
  }
  // Reached both when the time runs out and when the process has exited; the output printed here
  // helps to tell which.
  FAIL() << "the service did not answer on " << probe << ":\n" << env.driver->Output();
}

}  // namespace

// The service stops first, while the simulators it talks to are still up, and the project is
// dropped last, when the service no longer uses it. The null checks are needed because a start
// that failed halfway leaves some members unset.
RecordsEnv::~RecordsEnv() {
  if (driver && driver->Running()) {
    driver->Signal(SIGTERM);
    driver->Wait(15s);
  }
  driver.reset();
  if (backend && backend->Running()) {
    backend->Signal(SIGTERM);
    backend->Wait(5s);
  }
  if (platform) platform->Stop();
  // With SQLite the database is a file in the run's directory, so there is nothing to drop on a
  // server.
  if (dialect != Dialect::kSQLite) DropProject(store, project);
}

// The plain fields are filled before any process starts, since the later steps and the destructor
// read them. Each simulator has to be up before the service, whose configuration names the
// backend's address.
void StartRecordsEnv(RecordsEnv& env, Dialect dialect, const Json& platform_fixture,
                     const Json& backend_fixture, const std::string& extra_config) {
  env.dialect = dialect;
  // The project, the name and the signing key are all built from this tag, so runs against the
  // same servers don't meet in each other's data.
  env.tag = simtest::UniqueTag();
  env.project = "rec_" + env.tag;
  env.name = "driver-records-" + env.tag;
  env.dir = testsupport::TempDir();
  env.http_port = testsupport::FreePort();
  env.grpc_port = testsupport::FreePort();
  env.store = StoreSettings(dialect, env.dir);
  env.key = "records-e2e-key-" + env.tag;
  env.platform =
      std::make_unique<simtest::PlatformSim>(simtest::Fixture(platform_fixture), env.tag);
  ASSERT_TRUE(env.platform->ready());
  std::string signing_pem;
  StartBackend(env, backend_fixture, &signing_pem);
  // An ASSERT in StartBackend leaves only that function. Without this test the service would be
  // started with no backend host and no signing key.
  if (::testing::Test::HasFatalFailure()) return;
  StartDriver(env, signing_pem, extra_config);
}

}  // namespace e2e
