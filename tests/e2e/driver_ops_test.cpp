// The driver-operation routes against the real service, backend-sim and driver-sim: the backend
// catalogue with its `count`, installation progress and installation (always for the request's
// project), the connected drivers, a driver's schema text sent raw, the debug exchange with a
// group's running instance, and the reload of a group on request (refusing schedules shorter
// than a second). These routes store nothing of
// their own, so one dialect is enough. Every answer is also checked against docs/openapi.yaml.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kBrokenInstall[] = "inst-broken";  // backend answers 500 with an HTML page
constexpr char kGoneInstall[] = "inst-gone";      // backend answers 404 with an error body
constexpr char kGoneMessage[] = "安装任务已过期";

class DriverOpsTest : public RecordsFixture {
 protected:
  Json BackendFixture() const override {
    const std::string info = "/api/backend/installInfo/";
    return {
        {"drivers",
         {{{"name", "Modbus"},
           {"driverId", "modbus"},
           {"version", "1.2.0"},
           {"localVersion", "1.0.0"},
           {"groupName", "采集"}},
          {{"name", "OPC UA"}, {"driverId", "opcua"}, {"url", "http://pkg/opcua.tgz"}}}},
        {"installInfo",
         {{"inst-known",
           {{"id", "inst-known"}, {"download", {{"progress", 100}, {"url", "http://pkg/x"}}}}}}},
        {"errors",
         {{{"method", "GET"},
           {"path", info + kBrokenInstall},
           {"status", 500},
           {"body", "<html>oops</html>"}},
          {{"method", "GET"},
           {"path", info + kGoneInstall},
           {"status", 404},
           {"error", {{"code", 404}, {"message", kGoneMessage}}}}}}};
  }

  // The requests backend-sim received for `method` and `path`.
  std::vector<Json> BackendRequestsTo(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : BackendRequests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // Creates a driver instance of kDriverType in `group`; `extra` is merged over the form.
  void CreateInstance(const std::string& group, const Json& extra) {
    Json form = {{"name", "inst-" + Unique()},
                 {"driverType", kDriverType},
                 {"groupId", group},
                 {"runMode", "one"},
                 {"distributed", "all"}};
    form.merge_patch(extra);
    auto r = Call("POST", "/driver/driverInstance", form);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A driver-sim of `driver_id` as `service_id`, its streams open; `extra` adds arguments. The
  // service keeps only drivers whose service id names a stored instance.
  std::unique_ptr<testsupport::Process> ConnectedSim(const std::string& service_id,
                                                     std::vector<std::string> extra = {},
                                                     const std::string& driver_id = kDriverType) {
    auto sim = StartDriverSim(service_id, std::move(extra), driver_id);
    EXPECT_TRUE(sim->WaitForOutput("ready " + service_id, 20s)) << sim->Output();
    return sim;
  }
};

TEST_P(DriverOpsTest, CatalogueAnswersTheBackendListWithItsCount) {
  auto r = Call("GET", "/driver/driver");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("count"), "2");
  ASSERT_TRUE(r.json.is_array());
  ASSERT_EQ(r.json.size(), 2u);
  EXPECT_EQ(r.json[0]["driverId"], "modbus");
  EXPECT_EQ(r.json[0]["localVersion"], "1.0.0");
  EXPECT_FALSE(r.json[0].contains("groupName"));
  EXPECT_EQ(r.json[1]["url"], "http://pkg/opcua.tgz");

  auto sent = BackendRequestsTo("GET", "/api/backend/driver");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["verified"], true);
  EXPECT_EQ(sent.back()["signatureBytes"], 128);
  EXPECT_EQ(sent.back()["query"]["projectId"], Project());
  EXPECT_TRUE(sent.back()["query"].contains("plainText"));
}

TEST_P(DriverOpsTest, InstallInfoPassesTheIdAndMapsBackendErrors) {
  auto r = Call("GET", "/driver/installInfo/inst-known");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["id"], "inst-known");
  EXPECT_EQ(r.json["download"]["progress"], 100);
  EXPECT_EQ(BackendRequestsTo("GET", "/api/backend/installInfo/inst-known").size(), 1u);

  struct Case {
    const char* id;
    int64_t code;
    const char* message;  // nullptr: the decoding error, not checked
  } cases[] = {{kGoneInstall, 130010047, kGoneMessage}, {kBrokenInstall, 130010046, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto failed = Call("GET", std::string("/driver/installInfo/") + c.id);
    ASSERT_EQ(failed.status, 400) << failed.body;
    EXPECT_EQ(failed.json["code"], c.code);
    if (c.message) {
      EXPECT_EQ(failed.json["message"], c.message);
    } else {
      EXPECT_NE(failed.json["message"], "");
    }
  }
}

TEST_P(DriverOpsTest, InstallRunsForTheRequestsProject) {
  const Json body = {{"id", "modbus"},
                     {"projectId", "someone-else"},
                     {"url", "http://pkg/modbus.tgz"},
                     {"instanceId", "i-" + Unique()}};
  auto r = Call("POST", "/driver/driver/install", body);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json["id"].is_string());
  EXPECT_EQ(r.json["id"].get<std::string>().rfind("install-", 0), 0u) << r.body;

  auto sent = BackendRequestsTo("POST", "/api/backend/driver/install");
  ASSERT_FALSE(sent.empty());
  Json want = body;
  want["projectId"] = Project();
  EXPECT_EQ(sent.back()["body"], want);
  EXPECT_EQ(sent.back()["verified"], true);

  // Without an instance the backend hears nothing.
  size_t before = BackendRequests().size();
  Json no_instance = body;
  no_instance["instanceId"] = "";
  auto refused = Call("POST", "/driver/driver/install", no_instance);
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json["code"], 130010049);
  EXPECT_EQ(refused.json["message"], "实例id为空");
  EXPECT_EQ(BackendRequests().size(), before);
}

TEST_P(DriverOpsTest, ListNamesTheConnectedDriversOfTheProject) {
  auto none =
      Call("GET", "/driver/driver/list", nullptr, {{"x-request-project", "idle-" + Unique()}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json, Json::array());

  const std::string type = "list-" + Unique();
  const std::string svc = "svc-" + Unique();
  CreateInstance("grp-" + type, {{"id", svc}, {"driverType", type}});
  auto sim = ConnectedSim(svc, {"--driver-name", "列表驱动"}, type);
  auto r = Call("GET", "/driver/driver/list");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_array());
  EXPECT_NE(std::find(r.json.begin(), r.json.end(), Json({{"id", type}, {"name", "列表驱动"}})),
            r.json.end())
      << r.body;
}

TEST_P(DriverOpsTest, SchemaIsTheDriversTextUnencoded) {
  // Texts that a JSON answer would rewrite: the project marker and the quote escape.
  const std::string text = "function schema() { return {p: '__project_id__', q: 'u+0027'}; }";
  const std::string type = "schema-" + Unique();
  const std::string svc = "svc-" + Unique();
  CreateInstance("grp-" + type, {{"id", svc}, {"driverType", type}});
  auto sim = ConnectedSim(svc, {"--on", "schema=result:" + Json(text).dump()}, type);
  auto r = Call("GET", "/driver/driver/" + type + "/schema");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(r.body, text);

  // No driver of that type is connected: the exchange failure under 130010013.
  auto unknown = Call("GET", "/driver/driver/nobody-" + Unique() + "/schema");
  ASSERT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.json["code"], 130010013);
}

TEST_P(DriverOpsTest, DebugGoesToTheGroupsRunningInstance) {
  // The only instance that is not a node is disabled: nothing runs for debugging.
  const std::string idle = "grp-idle-" + Unique();
  CreateInstance(idle, {{"disable", true}});
  CreateInstance(idle, {{"runMode", "node"}});
  auto refused = CallRaw("POST", "/driver/driver/" + idle + "/debug", "ping",
                         {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json["code"], 130010012);
  EXPECT_EQ(refused.json["message"], "未找到运行的驱动服务");

  // A running instance gets the body as it was sent and its answer comes back.
  const std::string live = "grp-live-" + Unique();
  const std::string svc = "svc-" + Unique();
  CreateInstance(live, {{"id", svc}});
  auto sim = ConnectedSim(svc);
  auto r = CallRaw("POST", "/driver/driver/" + live + "/debug", "raw {not json",
                   {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, "raw {not json");  // driver-sim echoes a payload that is not JSON as text
}

// Last: it needs the reload of a group, which also runs when a driver connects.
TEST_P(DriverOpsTest, ChangeConfigReloadsTheGroup) {
  const std::string svc = "svc-" + Unique();
  CreateInstance(kGroupId, {{"id", svc}});
  auto sim = ConnectedSim(svc);
  const std::string start_line = "request " + svc + " start";
  // The connect reload comes first; count the start requests from there.
  ASSERT_TRUE(sim->WaitForOutput(start_line, 20s)) << sim->Output();
  auto starts = [&] {
    std::string out = sim->Output();
    size_t n = 0;
    for (size_t at = out.find(start_line); at != std::string::npos;
         at = out.find(start_line, at + 1)) {
      ++n;
    }
    return n;
  };
  size_t before = starts();

  auto r = Call("POST", "/driver/driver/" + std::string(kGroupId) + "/change/config",
                Json{{"ignored", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json({{"status", "OK"}}));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (starts() <= before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(starts(), before) << sim->Output();
}

// An auto-reload schedule shorter than a second would run the group's reload back to back: the
// reload refuses it like any schedule it cannot set up.
TEST_P(DriverOpsTest, ChangeConfigRefusesSchedulesBelowOneSecond) {
  struct Case {
    const char* expression;
    long status;
  } cases[] = {{"@every 1ns", 400}, {"@every 999ms", 400}, {"@every 0.5s", 400}, {"@every 1s", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string group = "grp-every-" + Unique();
    const std::string svc = "svc-" + Unique();
    CreateInstance(group, {{"id", svc},
                           {"autoReload", {{"disable", false}, {"cronExpression", c.expression}}}});
    auto sim = ConnectedSim(svc);
    auto r = Call("POST", "/driver/driver/" + group + "/change/config", Json::object());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) EXPECT_EQ(r.json["code"], 130010050) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, DriverOpsTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
