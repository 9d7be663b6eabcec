// RecordsFixture: the end-to-end fixture of the REST record collections (driver instances,
// instructs, instruct logs, events). For each database dialect it starts, once per test suite and
// only when a test of that dialect runs, a real platform-sim, a real backend-sim and the real
// `driver` binary on a fresh project, and offers an HTTP helper that checks every answer against
// docs/openapi.yaml.
//
//   class InstanceE2ETest : public RecordsFixture {};
//   TEST_P(InstanceE2ETest, CreateThenGet) {
//     auto made = Call("POST", "/driver/driverInstance", {{"id", "i1"}, {"name", "pump"}, ...});
//     ASSERT_EQ(made.status, 200) << made.body;
//     auto got = Call("GET", "/driver/driverInstance/i1");
//     EXPECT_EQ(got.json["name"], "pump");
//   }
//   INSTANTIATE_TEST_SUITE_P(Dialects, InstanceE2ETest, kAllDialects, DialectParamName);
//
// What the services are started with:
// - platform-sim: DefaultPlatformFixture() (override PlatformFixture() to change it): two tables
//   kTablePump and kTableFan of driver type kDriverType in group kGroupId with records, the users
//   kUserId and kOtherUserId, and a live driver-event flow on kTablePump for kEventId. It is
//   registered in the shared etcd under a tag of its own, and the service's API.Metadata selects
//   exactly that tag.
// - backend-sim: a fresh RSA key pair (its public half for the simulator, the PKCS#1 private half
//   as Operation.SigningKey), DefaultBackendFixture() (override BackendFixture()); every text
//   "{project}" in the fixture becomes the suite's project id (service names of "docker" runs
//   begin with it).
// - driver: the dialect's database (SQLite in a temporary folder, or the PostgreSQL / MariaDB of
//   scripts/test-env.sh), the test Redis and etcd, a JWTAuth signing key of its own, the
//   repository's message catalogue, Swagger on, requests up to kBodyLimit bytes; ExtraConfig() is
//   written as a second configuration file that is merged over the first (later files win).
// Every suite run uses a project id of its own (Project()), so its records are seen by no other
// run; the project's PostgreSQL schema or MariaDB database is dropped when the suite ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace e2e {

enum class Dialect { kSQLite, kPostgres, kMySQL };

// The `Database.DBType` of a dialect: "sqlite3", "postgres" or "mysql".
std::string DialectName(Dialect d);
// How gtest prints a dialect parameter: its DialectName.
inline void PrintTo(Dialect d, std::ostream* os) { *os << DialectName(d); }
// Test-name suffix for INSTANTIATE_TEST_SUITE_P: "sqlite3", "postgres", "mysql".
std::string DialectParamName(const ::testing::TestParamInfo<Dialect>& info);
inline const auto kAllDialects =
    ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL);

// What the default platform fixture holds.
inline constexpr char kUserId[] = "u-operator";     // the subject of Token(); a platform user
inline constexpr char kUserName[] = "操作员";       // its `name`
inline constexpr char kOtherUserId[] = "u-viewer";  // a second platform user
inline constexpr char kDriverType[] = "modbus";     // the driver type of both tables
inline constexpr char kGroupId[] = "grp-line1";     // the driver group of both tables
inline constexpr char kTablePump[] = "tbl-pump";    // records "pump-1", "pump-2"
inline constexpr char kTableFan[] = "tbl-fan";      // record "fan-1"
inline constexpr char kEventId[] = "overheat";      // watched on kTablePump by kEventFlowId
inline constexpr char kEventFlowId[] = "flow-overheat";
// The service's request size limit (Server.HTTP.MaxContentLength); larger requests get 413.
inline constexpr int64_t kBodyLimit = int64_t{4} << 20;

// One HTTP answer.
struct CallResult {
  long status = 0;  // 0 when the request failed at the transport level (see `error`)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // the parsed body; a discarded value when the body is not JSON
  std::string error;

  // The value of response header `name` (any case), or "" when absent.
  std::string Header(const std::string& name) const;
};

struct RecordsEnv;  // the running services of one dialect (records_fixture.cpp)

class RecordsFixture : public ::testing::TestWithParam<Dialect> {
 public:
  // Stops the services of every dialect the suite started and drops their projects.
  static void TearDownTestSuite();

  // A text no other call of this process gets, for names and ids that must not collide
  // ("4711-3"; digits and a dash).
  static std::string Unique();
  // "?query=" followed by `text` percent-encoded: QueryParam(doc.dump()) for a query document.
  static std::string QueryParam(const std::string& text);

  // The fixtures the simulators start with when a suite does not override them.
  static nlohmann::json DefaultPlatformFixture();
  static nlohmann::json DefaultBackendFixture();

 protected:
  // Starts the services of GetParam() on the first test of that dialect; fails the test (fatal)
  // when they do not come up, with their output in the message.
  void SetUp() override;

  // Hooks read once, when the services of a dialect start.
  virtual nlohmann::json PlatformFixture() const { return DefaultPlatformFixture(); }
  virtual nlohmann::json BackendFixture() const { return DefaultBackendFixture(); }
  virtual std::string ExtraConfig() const { return ""; }

  Dialect dialect() const { return GetParam(); }
  // The project every call uses unless its headers name another.
  const std::string& Project() const;
  // "http://127.0.0.1:<port>" followed by `path` (which may carry a query).
  std::string Url(const std::string& path) const;
  int HttpPort() const;
  int GrpcPort() const;
  // A valid "project" token for Project() whose subject is `user`, signed with the service's key.
  std::string Token(const std::string& user = kUserId) const;
  // The service's JWTAuth signing key (HS256), for hand-made tokens
  // (tests/service/auth/token_util.h).
  const std::string& SigningKey() const;

  // Sends a request with the headers `x-request-project: Project()`, `Authorization: Bearer
  // Token()` and `Content-Type: application/json`, each unless `headers` names it; a header given
  // with an empty value is left out. `body` is sent as JSON text unless it is null (no body).
  // The answer is checked against docs/openapi.yaml (see CheckAgainstDocument): the route is
  // found by matching `path` against the document's paths; a route, status or body the document
  // does not describe is a non-fatal failure of the test.
  CallResult Call(const std::string& method, const std::string& path,
                  const nlohmann::json& body = nullptr,
                  const std::map<std::string, std::string>& headers = {});
  // The same with a body sent exactly as given (not JSON, oversized, ...).
  CallResult CallRaw(const std::string& method, const std::string& path, const std::string& body,
                     const std::map<std::string, std::string>& headers = {});

  // Whether an answer agrees with the document: `route` is the document's path template
  // ("/driver/driverInstance/{id}"), `status` must be declared for the operation (or `default`),
  // `body` must satisfy the schema of its application/json content and the headers declared
  // required must be present. The message lists every violation.
  ::testing::AssertionResult CheckAgainstDocument(
      const std::string& method, const std::string& route, long status, const nlohmann::json& body,
      const std::map<std::string, std::string>& headers = {}) const;

  // What platform-sim was asked, in order ({"method", "project", "authorization", "request"});
  // with `method` ("/core.UserService/Get"), only those calls.
  std::vector<nlohmann::json> PlatformCalls(const std::string& method = "") const;
  // What backend-sim was asked, in order.
  std::vector<nlohmann::json> BackendRequests() const;
  // Everything the service wrote to its standard output and error so far (its log).
  std::string ServiceOutput() const;
  // The service's process, for tests that signal it (its suite's later tests find it gone).
  testsupport::Process& ServiceProcess() const;
  // The name the service registers under in etcd.
  const std::string& ServerName() const;
  // Sends `sig` to the platform-sim (SIGSTOP: a platform that hangs; SIGCONT).
  void SignalPlatform(int sig) const;

  // A driver-sim connected to the service's gRPC port as `service_id` of driver type `driver_id`
  // in Project(); `extra` adds arguments ("--event", json, "--streams", ...). The caller waits
  // for its "ready <serviceId>" line when it needs the streams open.
  std::unique_ptr<testsupport::Process> StartDriverSim(
      const std::string& service_id, std::vector<std::string> extra = {},
      const std::string& driver_id = kDriverType) const;

 private:
  RecordsEnv& Env() const;
};

}  // namespace e2e
