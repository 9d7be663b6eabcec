// RecordsFixture: the services per dialect (records_env.cpp), the HTTP helper with its check
// against docs/openapi.yaml, and what the simulators recorded.
#include "tests/e2e/records_fixture.h"

#include <openssl/evp.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <random>

#include "tests/e2e/openapi_check.h"
#include "tests/e2e/records_env.h"
#include "tests/service/auth/token_util.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {

using Json = nlohmann::json;

namespace {

// A line that does not parse is skipped instead of throwing, so a record still being written does
// not break a reader. A file that cannot be opened gives an empty list.
std::vector<Json> ReadJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The document is loaded on the first call, and that outcome, good or bad, is kept for the whole
// process. After a failed load every call records a test failure and returns null, so callers test
// the pointer but need not report again.
const openapi::Document* ApiDocument() {
  static const auto doc = openapi::Document::Load(testsupport::SourcePath("docs/openapi.yaml"));
  if (!doc) {
    ADD_FAILURE() << doc.error();
    return nullptr;
  }
  return &*doc;
}

std::map<Dialect, std::unique_ptr<RecordsEnv>>& Envs() {
  static std::map<Dialect, std::unique_ptr<RecordsEnv>> envs;
  return envs;
}

}  // namespace

// There is no `default` label, so a compiler that checks switches over enums can point out a
// dialect added later. SQLite leaves the switch and shares the final return.
std::string DialectName(Dialect d) {
  switch (d) {
    case Dialect::kPostgres:
      return "postgres";
    case Dialect::kMySQL:
      return "mysql";
    case Dialect::kSQLite:
      break;
  }
  return "sqlite3";
}

std::string DialectParamName(const ::testing::TestParamInfo<Dialect>& info) {
  return DialectName(info.param);
}

std::string RecordsFixture::Unique() {
  // The random prefix is drawn once per process and the counter starts at 1, giving for example
  // "4711-1", then "4711-2". The counter rules out repeats within a process; the prefix only makes
  // them unlikely between processes.
  static std::atomic<int> n{0};
  static const std::string run = std::to_string(std::random_device{}() % 1000000);
  return run + "-" + std::to_string(++n);
}

std::string RecordsFixture::QueryParam(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "?query=";
  // Bytes are read as unsigned because `std::isalnum` and the `kHex` index must not get negative
  // values. Multi-byte UTF-8 is escaped byte by byte: "℃" (E2 84 83) becomes "%E2%84%83", and "{"
  // (7B) becomes "%7B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string CallResult::Header(const std::string& name) const {
  std::string lower = name;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

Json RecordsFixture::DefaultPlatformFixture() {
  // Both tables share this device, so both define `kEventId`; it is the flow's settings below that
  // tie the flow to `kTablePump` alone.
  Json device = {{"driver", kDriverType},
                 {"groupId", kGroupId},
                 {"settings", {{"interval", 1000}}},
                 {"tags", {{{"id", "speed"}, {"name", "转速"}}}},
                 {"commands", {{{"name", "start"}}, {{"name", "stop"}}}},
                 {"events", {{{"id", kEventId}, {"name", "过热"}}}}};
  auto table = [&](const char* name, Json records) {
    return Json{{"schema", {{"name", name}, {"device", device}}}, {"records", std::move(records)}};
  };
  Json flow = {{"id", kEventFlowId},
               {"name", "过热告警"},
               {"type", "驱动事件"},
               {"publishFlow", {{{"id", std::string("node-") + kEventFlowId}}}},
               {"settings", {{"table", {{"id", kTablePump}}}, {"event", {{"id", kEventId}}}}}};
  // Tables are keyed by id, while users and flows are lists. Suites that override the fixture may
  // copy `flows[0]` as a template, so its position matters.
  return {{"tables",
           {{kTablePump, table("水泵", {{{"id", "pump-1"}, {"name", "1号泵"}},
                                        {{"id", "pump-2"}, {"name", "2号泵"}}})},
            {kTableFan, table("风机", {{{"id", "fan-1"}, {"name", "1号风机"}}})}}},
          {"users",
           {{{"id", kUserId}, {"name", kUserName}, {"phone", "13800000000"}},
            {{"id", kOtherUserId}, {"name", "观察员"}}}},
          {"flows", {flow}}};
}

Json RecordsFixture::DefaultBackendFixture() {
  return {{"drivers", {{{"name", "Modbus"}, {"driverId", kDriverType}, {"version", "1.0.0"}}}},
          {"services", {{"runEnv", "docker"}, {"services", Json::array()}}}};
}

void RecordsFixture::SetUp() {
  auto& slot = Envs()[GetParam()];
  // Later tests of the dialect reuse the running services, and the fixture hooks are not read
  // again.
  if (slot) return;
  auto env = std::make_unique<RecordsEnv>();
  StartRecordsEnv(*env, GetParam(), PlatformFixture(), BackendFixture(), ExtraConfig());
  // A fatal failure inside StartRecordsEnv only returns from that function, hence this check. The
  // slot stays null and `env` is destroyed here, which stops whatever had started; the next test
  // of the dialect tries again.
  if (HasFatalFailure()) return;
  slot = std::move(env);
}

// The map is shared by all suites of the process. Without clearing it, a suite with other fixtures
// would run against the previous suite's services.
void RecordsFixture::TearDownTestSuite() { Envs().clear(); }

// Valid only after a successful SetUp: a failed start leaves a null entry in the map.
RecordsEnv& RecordsFixture::Env() const { return *Envs().at(GetParam()); }
const std::string& RecordsFixture::Project() const { return Env().project; }
int RecordsFixture::HttpPort() const { return Env().http_port; }
int RecordsFixture::GrpcPort() const { return Env().grpc_port; }
const std::string& RecordsFixture::SigningKey() const { return Env().key; }
const std::string& RecordsFixture::ServerName() const { return Env().name; }
void RecordsFixture::SignalPlatform(int sig) const { Env().platform->Signal(sig); }

std::string RecordsFixture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Env().http_port) + path;
}

// The header's HS256 and the SHA-256 digest have to agree, as HS256 is HMAC with SHA-256.
std::string RecordsFixture::Token(const std::string& user) const {
  return authtest::MakeToken(authtest::Header("HS256"),
                             authtest::Claims("project", Project(), user), EVP_sha256(),
                             SigningKey());
}

// Only a null `body` means no body; an empty object is still sent as "{}".
CallResult RecordsFixture::Call(const std::string& method, const std::string& path,
                                const Json& body,
                                const std::map<std::string, std::string>& headers) {
  return CallRaw(method, path, body.is_null() ? "" : body.dump(), headers);
}

CallResult RecordsFixture::CallRaw(const std::string& method, const std::string& path,
                                   const std::string& body,
                                   const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> sent = {{"x-request-project", Project()},
                                             {"Authorization", "Bearer " + Token()},
                                             {"Content-Type", "application/json"}};
  // The map's keys are case-sensitive but HTTP header names are not, so every spelling of a
  // default is erased before the caller's is added. Passing {"authorization", ""} thus removes the
  // bearer token and sends none.
  for (const auto& [k, v] : headers) {
    for (auto it = sent.begin(); it != sent.end();) {
      it = strcasecmp(it->first.c_str(), k.c_str()) == 0 ? sent.erase(it) : std::next(it);
    }
    if (!v.empty()) sent[k] = v;
  }
  auto res = testsupport::HttpRequest(method, Url(path), body, sent, 60000);
  CallResult out{res.status, res.headers, res.body, Json::parse(res.body, nullptr, false),
                 res.error};
  // Without an answer there is nothing to check against the document. The test fails here only if
  // the service process has ended; otherwise the caller judges `error` itself.
  if (out.status == 0) {
    if (!Env().driver->Running()) {
      std::string log = Env().driver->Output();
      ADD_FAILURE() << method << " " << path << ": the service has ended; its last output:\n"
                    << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    return out;
  }
  const openapi::Document* doc = ApiDocument();
  auto route = doc ? doc->MatchRoute(method, path) : std::nullopt;
  // A null `doc` has already been reported by ApiDocument, so it adds no second failure.
  if (doc && !route) {
    ADD_FAILURE() << method << " " << path << " matches no route of docs/openapi.yaml";
  } else if (route) {
    EXPECT_TRUE(CheckAgainstDocument(method, *route, out.status, out.json, out.headers))
        << method << " " << path;
  }
  return out;
}

::testing::AssertionResult RecordsFixture::CheckAgainstDocument(
    const std::string& method, const std::string& route, long status, const Json& body,
    const std::map<std::string, std::string>& headers) const {
  const openapi::Document* doc = ApiDocument();
  if (doc == nullptr) return ::testing::AssertionFailure() << "docs/openapi.yaml did not load";
  auto with_type = headers;
  // The lookup is case-sensitive, so `headers` needs lower-case names, as in CallResult. An answer
  // without a content type is checked as JSON.
  if (!with_type.contains("content-type")) with_type["content-type"] = "application/json";
  auto problems =
      doc->CheckResponse(method, route, status, body.is_discarded() ? nullptr : &body, with_type);
  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "answer " << status << " of " << method << " " << route
          << " disagrees with docs/openapi.yaml:";
  for (const auto& p : problems) failure << "\n  " << p;
  failure << "\n  body: " << (body.is_discarded() ? "(not JSON)" : body.dump());
  return failure;
}

std::vector<Json> RecordsFixture::PlatformCalls(const std::string& method) const {
  return method.empty() ? Env().platform->Calls() : Env().platform->CallsOf(method);
}

// The file is read anew on each call, so a test can poll until a request appears.
std::vector<Json> RecordsFixture::BackendRequests() const {
  return ReadJsonLines(Env().backend_record);
}

std::string RecordsFixture::ServiceOutput() const { return Env().driver->Output(); }
testsupport::Process& RecordsFixture::ServiceProcess() const { return *Env().driver; }

std::unique_ptr<testsupport::Process> RecordsFixture::StartDriverSim(
    const std::string& service_id, std::vector<std::string> extra,
    const std::string& driver_id) const {
  std::vector<std::string> args = {"--target",     "127.0.0.1:" + std::to_string(GrpcPort()),
                                   "--project",    Project(),
                                   "--driver-id",  driver_id,
                                   "--service-id", service_id,
                                   "--reconnect",  "200"};
  // Extra arguments follow the fixed ones, and an option such as "--event" may be repeated. The
  // caller owns the returned process and keeps it for as long as the simulator is needed.
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<testsupport::Process>(
      testsupport::BinaryPath("tools/driver-sim/driver-sim"), args);
}

}  // namespace e2e
