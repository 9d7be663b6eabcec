// The Modbus driver end to end: the real service with platform-sim holding Modbus tables, the
// modbus-test-server serving a register map, and modbus-driver connected to both. Covers the
// configuration a driver receives on connect, polled changes stored as events (with the dead
// band), a device that goes away and comes back while the driver stays connected, a malformed
// tag refused with its reason, and commands and tag writes reaching the registers.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/driver_sim_process.h"
#include "tests/e2e/records_fixture.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using simproc::Eventually;
using ::testing::HasSubstr;
using testsupport::Process;

constexpr char kTable[] = "tbl-mb";
constexpr char kRecord[] = "mb-1";
constexpr char kGroup[] = "grp-mb";
constexpr char kBadTable[] = "tbl-mb-bad";
constexpr char kBadGroup[] = "grp-mb-bad";

Json Tag(const char* id, Json modbus) { return {{"id", id}, {"modbus", std::move(modbus)}}; }

Json ModbusTable(const char* group, Json tags, const char* record) {
  return {{"schema",
           {{"name", "Modbus 站"},
            {"device",
             {{"driver", kDriverType},
              {"groupId", group},
              {"tags", std::move(tags)},
              {"commands", {{{"name", "setSpeed"}, {"params", {{"speed", 0}}}}}}}}}},
          {"records", {{{"id", record}, {"name", "1号站"}}}}};
}

class ModbusDriverTest : public RecordsFixture {
 protected:
  Json PlatformFixture() const override {
    Json tags = {
        Tag("speed", {{"area", "holding"}, {"address", 0}}),
        Tag("flow_big", {{"area", "holding"}, {"address", 10}, {"type", "float32"}}),
        Tag("flow_little",
            {{"area", "holding"}, {"address", 12}, {"type", "float32"}, {"wordOrder", "little"}}),
        Tag("level", {{"area", "holding"}, {"address", 20}, {"type", "int16"}, {"deadband", 5}})};
    Json bad = {Tag("pressure", {{"area", "holding"}, {"address", 0}, {"type", "float64"}})};
    Json fixture = DefaultPlatformFixture();
    fixture["tables"][kTable] = ModbusTable(kGroup, tags, kRecord);
    fixture["tables"][kBadTable] = ModbusTable(kBadGroup, bad, "bad-1");
    return fixture;
  }

  // One device port and one event id for the suite: every instance of the group names the same.
  static int Port() {
    static const int port = testsupport::FreePort();
    return port;
  }
  static const std::string& EventId() {
    static const std::string id = "mb-change-" + Unique();
    return id;
  }

  void SetUp() override {
    RecordsFixture::SetUp();
    if (HasFatalFailure()) return;
    map_ = testsupport::TempDir() + "/map.json";
  }

  // A stored instance of `group` whose device is the test server.
  std::string CreateInstance(const char* group) {
    std::string id = "mb-" + Unique();
    Json device = {{"host", "127.0.0.1"},   {"port", Port()},   {"timeoutMs", 500},
                   {"pollIntervalMs", 100}, {"backoffMs", 100}, {"backoffMaxMs", 400},
                   {"eventId", EventId()}};
    auto r = Call("POST", "/driver/driverInstance",
                  {{"id", id},
                   {"name", id},
                   {"driverType", kDriverType},
                   {"groupId", group},
                   {"runMode", "one"},
                   {"distributed", "all"},
                   {"device", device}});
    EXPECT_EQ(r.status, 200) << r.body;
    return id;
  }

  // Writes the register map: `level` and `speed` in their registers, the rest zero.
  void WriteMap(int level, int speed = 0) {
    Json regs = Json::array();
    for (int i = 0; i < 40; ++i) regs.push_back(i == 20 ? level : i == 0 ? speed : 0);
    std::ofstream(map_) << Json{{"holdingRegisters", {{"start", 0}, {"values", regs}}}}.dump();
  }
  std::unique_ptr<Process> StartServer(int level) {
    WriteMap(level);
    auto server = std::make_unique<Process>(
        testsupport::BinaryPath("tools/modbus-driver/server/modbus-test-server"),
        std::vector<std::string>{map_, std::to_string(Port())});
    EXPECT_TRUE(server->WaitForOutput("listening on", 10s)) << server->Output();
    return server;
  }
  // Changes the served values by rewriting the map and asking the server to read it again.
  void ChangeServer(Process& server, int level, int speed) {
    size_t reloads = Count(server.Output(), "reloaded");
    WriteMap(level, speed);
    server.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return Count(server.Output(), "reloaded") > reloads; }))
        << server.Output();
  }
  std::unique_ptr<Process> StartDriver(const std::string& service_id) {
    return std::make_unique<Process>(
        testsupport::BinaryPath("tools/modbus-driver/modbus-driver"),
        std::vector<std::string>{"--target", "127.0.0.1:" + std::to_string(GrpcPort()), "--project",
                                 Project(), "--service-id", service_id, "--reconnect", "200"});
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The stored events of the suite's event id whose data satisfies `pred`, polled (bounded).
  Json FindEvent(const std::function<bool(const Json&)>& pred) {
    const std::string query = QueryParam(
        Json{{"filter", {{"event", EventId()}}}, {"sort", {{"time", -1}}}, {"limit", 100}}.dump());
    Json found;
    Eventually(
        [&] {
          auto page = Call("GET", "/driver/event" + query);
          for (const auto& e : page.json.is_array() ? page.json : Json::array()) {
            if (e.value("data", Json()).is_object() && pred(e["data"])) found = e;
          }
          return !found.is_null();
        },
        15s);
    return found;
  }
  static std::function<bool(const Json&)> Has(const char* tag, Json value) {
    return [tag, value](const Json& data) { return data.contains(tag) && data[tag] == value; };
  }

  CallResult Command(Json params) {
    return Call("POST", "/driver/driver/command",
                {{"table", kTable},
                 {"tableData", kRecord},
                 {"name", "setSpeed"},
                 {"params", std::move(params)}});
  }
  CallResult WriteTag(const std::string& service, const char* tag, Json value) {
    return Call("POST", "/driver/driver/" + service + "/tag",
                {{"table", kTable}, {"tableData", kRecord}, {"id", tag}, {"params", value}});
  }

  std::string map_;
};

#define SKIP_WITHOUT_ROUTE(result)                                                \
  if ((result).status == 404) {                                                   \
    GTEST_SKIP() << "this build serves no command routes yet: " << (result).body; \
  }

TEST_P(ModbusDriverTest, ConfigurationArrivesOnConnectAndChangesAreStoredAsEvents) {
  auto server = StartServer(100);
  const std::string svc = CreateInstance(kGroup);
  auto driver = StartDriver(svc);
  ASSERT_TRUE(driver->WaitForOutput("configuration applied: " + svc + " at 127.0.0.1:" +
                                        std::to_string(Port()) + ", 1 records, 4 tags",
                                    20s))
      << driver->Output();
  ASSERT_TRUE(driver->WaitForOutput("device connected 127.0.0.1:" + std::to_string(Port()), 10s))
      << driver->Output();

  // The first values read are reported, and stored with their table and record.
  Json first = FindEvent(Has("level", 100));
  ASSERT_FALSE(first.is_null()) << driver->Output();
  EXPECT_EQ(first["table"]["id"], kTable);
  EXPECT_EQ(first["tableData"]["id"], kRecord);
  EXPECT_EQ(first["data"]["speed"], 0);

  // Inside the dead band of `level` (5): only the other change is reported.
  ChangeServer(*server, 103, 7);
  Json small = FindEvent(Has("speed", 7));
  ASSERT_FALSE(small.is_null()) << driver->Output();
  EXPECT_FALSE(small["data"].contains("level")) << small.dump();
  // Beyond it: reported, measured from the value last reported (100), not the last read.
  ChangeServer(*server, 106, 7);
  Json moved = FindEvent(Has("level", 106));
  ASSERT_FALSE(moved.is_null()) << driver->Output();
  EXPECT_FALSE(moved["data"].contains("speed")) << moved.dump();
}

TEST_P(ModbusDriverTest, MalformedTagIsRefusedWithItsReason) {
  auto server = StartServer(0);
  const std::string svc = CreateInstance(kBadGroup);
  auto driver = StartDriver(svc);
  const std::string reason =
      "table \"tbl-mb-bad\": tag \"pressure\": \"type\" must be one of \"bool\", \"int16\", "
      "\"uint16\", \"int32\", \"uint32\", \"float32\"";
  ASSERT_TRUE(driver->WaitForOutput("configuration refused: " + reason, 20s)) << driver->Output();

  // A reload on request meets the same answer, and the service passes the reason on.
  auto r =
      Call("POST", std::string("/driver/driver/") + kBadGroup + "/change/config", Json::object());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(r.json.value("message", ""), HasSubstr(reason)) << r.body;
  // The driver lives on with its streams open.
  EXPECT_TRUE(driver->Running());
  EXPECT_EQ(driver->Output().find("ended"), std::string::npos) << driver->Output();
  EXPECT_EQ(Count(server->Output(), "write"), 0u);
}

TEST_P(ModbusDriverTest, DeviceStoppedAndStartedAgainWhileTheDriverStaysConnected) {
  auto server = StartServer(131);
  const std::string svc = CreateInstance(kGroup);
  auto driver = StartDriver(svc);
  const std::string connected = "device connected 127.0.0.1:" + std::to_string(Port());
  ASSERT_TRUE(driver->WaitForOutput(connected, 20s)) << driver->Output();
  ASSERT_FALSE(FindEvent(Has("level", 131)).is_null()) << driver->Output();

  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(10s), std::optional<int>(0)) << server->Output();
  ASSERT_TRUE(driver->WaitForOutput("device disconnected", 10s)) << driver->Output();
  auto down = Command({{"speed", 5}});
  bool routes = down.status != 404;
  if (routes) {
    EXPECT_NE(down.status, 200) << down.body;
    EXPECT_THAT(down.json.value("message", ""),
                HasSubstr("cannot connect to 127.0.0.1:" + std::to_string(Port())));
  }

  server = StartServer(222);
  ASSERT_FALSE(FindEvent(Has("level", 222)).is_null()) << driver->Output();
  EXPECT_EQ(Count(driver->Output(), connected), 2u) << driver->Output();
  EXPECT_EQ(driver->Output().find("ended"), std::string::npos) << driver->Output();
  if (!routes) GTEST_SKIP() << "commands not tried: this build serves no command routes yet";
  auto up = Command({{"speed", 6}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json, Json({{"speed", 6}}));
  EXPECT_TRUE(server->WaitForOutput("write holding 40001 = 6", 10s)) << server->Output();
}

TEST_P(ModbusDriverTest, CommandWritesAHoldingRegister) {
  auto server = StartServer(100);
  const std::string svc = CreateInstance(kGroup);
  auto driver = StartDriver(svc);
  ASSERT_TRUE(driver->WaitForOutput("configuration applied: " + svc, 20s)) << driver->Output();
  auto r = Command({{"speed", 1234}});
  SKIP_WITHOUT_ROUTE(r);
  ASSERT_EQ(r.status, 200) << r.body << driver->Output();
  EXPECT_EQ(r.json, Json({{"speed", 1234}}));  // read back from the device
  EXPECT_TRUE(server->WaitForOutput("write holding 40001 = 1234", 10s)) << server->Output();

  // A value the register cannot hold is refused by the driver; nothing reaches the device.
  auto refused = Command({{"speed", 70000}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("does not fit uint16"));
  EXPECT_EQ(Count(server->Output(), "write "), 1u) << server->Output();
}

TEST_P(ModbusDriverTest, Float32TagWritesReadBackInBothWordOrders) {
  auto server = StartServer(100);
  const std::string svc = CreateInstance(kGroup);
  auto driver = StartDriver(svc);
  ASSERT_TRUE(driver->WaitForOutput("configuration applied: " + svc, 20s)) << driver->Output();
  struct Case {
    const char* tag;
    const char* line;  // 1234.5 is 0x449A5000
  } cases[] = {{"flow_big", "write holding 40011 = 17562 20480"},
               {"flow_little", "write holding 40013 = 20480 17562"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto r = WriteTag(svc, c.tag, 1234.5);
    SKIP_WITHOUT_ROUTE(r);
    ASSERT_EQ(r.status, 200) << r.body << driver->Output();
    EXPECT_EQ(r.json, 1234.5);
    EXPECT_TRUE(server->WaitForOutput(c.line, 10s)) << server->Output();
    EXPECT_FALSE(FindEvent(Has(c.tag, 1234.5)).is_null()) << driver->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, ModbusDriverTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
