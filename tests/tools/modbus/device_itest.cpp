// The driver's device connection and poller against a real modbus-test-server process: values
// written and read back in every layout, Modbus exceptions as such, the back-off while the device
// is away (commands still trying at once), and polled changes reported by dead band, with an
// unacknowledged report sent again.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_env.h"
#include "tools/modbus-driver/device.h"
#include "tools/modbus-driver/poller.h"

namespace modbusdrv {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::Process;

// Calls the predicate every 20 ms until it holds or the bound has passed. The predicate runs on
// the caller's thread, so it must take whatever lock its data needs, and the caller must not
// already hold that lock.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Byte order is not a parameter and keeps its default. `writable` is derived from the area:
// holding registers and coils can be written, input registers and discrete inputs can't.
TagMap Tag(const char* id, Area area, int address, ValueType type, Order words = Order::kBig,
           double scale = 1, double deadband = 0) {
  TagMap t;
  t.id = id;
  t.area = area;
  t.address = address;
  t.type = type;
  t.word_order = words;
  t.scale = scale;
  t.deadband = deadband;
  t.writable = area == Area::kHolding || area == Area::kCoil;
  return t;
}

class ModbusDeviceTest : public ::testing::Test {
 protected:
  // The port and the map path are chosen once per test, so a server that is started again in the
  // same test comes back at the address the device already has.
  void SetUp() override {
    map_ = testsupport::TempDir() + "/map.json";
    port_ = testsupport::FreePort();
    WriteMap({});
  }

  // Holding registers 0..39 (the given ones set), two coils, input register 0 = 215.
  void WriteMap(const std::map<int, int>& holding) {
    Json regs = Json::array();
    // Exactly 40 registers, which makes address 100 a dependable "outside the map" for the
    // exception checks.
    for (int i = 0; i < 40; ++i) regs.push_back(holding.contains(i) ? holding.at(i) : 0);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before a server is started or told to reload it.
    std::ofstream(map_) << Json{
        {"holdingRegisters", {{"values", regs}}},
        {"coils", {{"values", {false, false}}}},
        {"inputRegisters",
         {{"values", {215}}}}}.dump();
  }
  // Returns only after the server has said that it listens, so a test can connect at once. The
  // check is non-fatal because gtest's ASSERT macros need a function that returns void.
  std::unique_ptr<Process> StartServer() {
    auto server = std::make_unique<Process>(
        testsupport::BinaryPath("tools/modbus-driver/server/modbus-test-server"),
        std::vector<std::string>{map_, std::to_string(port_)});
    EXPECT_TRUE(server->WaitForOutput("listening on", 10s)) << server->Output();
    return server;
  }
  // The file is rewritten before the signal, since the signal is what makes the server read it. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void Reload(Process& server, const std::map<int, int>& holding) {
    WriteMap(holding);
    // Output keeps the lines of earlier reloads, so waiting for the mere presence of "reloaded"
    // would pass at once on a second call. The count has to grow.
    size_t before = Count(server.Output(), "reloaded");
    server.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return Count(server.Output(), "reloaded") > before; }));
  }
  DeviceSettings Settings(std::chrono::milliseconds backoff) const {
    DeviceSettings s;
    s.host = "127.0.0.1";
    s.port = port_;
    s.timeout = 500ms;
    s.poll_interval = 50ms;
    s.backoff = backoff;
    // Leaves room for two doublings before the cap: with 10 s the waits are 10, 20 and 40 s, so
    // the 20000 ms expected below is not cut off.
    s.backoff_max = backoff * 4;
    return s;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Counts the lines that contain the text, not its occurrences; a line that has it twice counts
  // once.
  size_t Logged(const std::string& what) {
    std::lock_guard lock(log_mu_);
    size_t n = 0;
    for (const auto& line : log_) n += line.find(what) != std::string::npos;
    return n;
  }

  std::string map_;
  int port_ = 0;
  std::mutex log_mu_;  // guards log_
  std::vector<std::string> log_;
  // Declared last on purpose. The callback uses log_mu_ and log_, which must exist before the
  // device does and must still exist while it is destroyed.
  Device device_{[this](const std::string& line) {
    std::lock_guard lock(log_mu_);
    log_.push_back(line);
  }};
};

TEST_F(ModbusDeviceTest, WritesAndReadsBackThroughTheServer) {
  auto server = StartServer();
  device_.Configure(Settings(100ms));
  // The expected lines show the raw words in decimal: 17562 is 0x449A and 20480 is 0x5000, the
  // halves of 1234.5. For -12.5 with scale 0.1 the raw value is -125, sent as 65536 - 125 = 65411.
  struct Case {
    TagMap tag;
    Json value;
    const char* line;  // what the server saw
  } cases[] = {
      {Tag("big", Area::kHolding, 10, ValueType::kFloat32), 1234.5,
       "write holding 40011 = 17562 20480"},
      {Tag("little", Area::kHolding, 12, ValueType::kFloat32, Order::kLittle), 1234.5,
       "write holding 40013 = 20480 17562"},
      {Tag("tenths", Area::kHolding, 0, ValueType::kInt16, Order::kBig, 0.1), -12.5,
       "write holding 40001 = 65411"},
      {Tag("counter", Area::kHolding, 2, ValueType::kUint32, Order::kLittle), 3000000000u,
       "write holding 40003 = 24064 45776"},
      {Tag("run", Area::kCoil, 1, ValueType::kBool), true, "write coil 00002 = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.id);
    auto written = device_.Write(7, c.tag, c.value);
    ASSERT_TRUE(written) << written.error();
    // Reading back alone is not enough: a word order that is wrong in both directions would cancel
    // itself out. The server's own line shows what really arrived.
    EXPECT_TRUE(server->WaitForOutput(c.line, 5s)) << server->Output();
    auto read = device_.Read(7, c.tag, Device::Urgency::kNow);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.value);
  }
  auto temp = device_.Read(1, Tag("temp", Area::kInput, 0, ValueType::kInt16, Order::kBig, 0.1),
                           Device::Urgency::kNow);
  ASSERT_TRUE(temp) << temp.error();
  // The map holds 215 in input register 0, and 215 * 0.1 = 21.5.
  EXPECT_EQ(*temp, 21.5);

  // Outside the map: the device's exception, and the connection stays up.
  auto missing =
      device_.Read(1, Tag("far", Area::kHolding, 100, ValueType::kUint16), Device::Urgency::kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Modbus exception: Illegal data address");
  auto refused = device_.Write(1, Tag("far", Area::kHolding, 100, ValueType::kUint16), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Modbus exception: Illegal data address");
  EXPECT_TRUE(device_.Connected());
  // A single connect line for the whole test, after two exceptions and requests to units 7 and 1,
  // shows that an exception counts as an answer and does not cause a reconnect.
  EXPECT_EQ(Logged("device connected"), 1u);
}

TEST_F(ModbusDeviceTest, BacksOffWhileTheDeviceIsAwayButCommandsTryAtOnce) {
  const TagMap tag = Tag("speed", Area::kHolding, 0, ValueType::kUint16);
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  auto server = StartServer();
  device_.Configure(Settings(10s));  // long enough that no back-off ends during the test
  // Opens the connection, so that the next step loses an established one instead of failing to
  // connect.
  ASSERT_TRUE(device_.Read(1, tag, Device::Urgency::kPatient));

  server->Signal(SIGTERM);
  // Waits for the process to be gone. Otherwise the next read could still be answered by the old
  // server.
  ASSERT_TRUE(server->Wait(10s));
  auto lost = device_.Read(1, tag, Device::Urgency::kPatient);
  ASSERT_FALSE(lost);
  // Only the beginning is compared, as the rest is the system's reason and can vary with how the
  // connection broke. rfind with position 0 is a "starts with" test.
  EXPECT_EQ(lost.error().rfind("connection to " + where + " failed: ", 0), 0u) << lost.error();
  EXPECT_FALSE(device_.Connected());

  // A lost connection is tried again at once; a failed attempt then waits for the back-off.
  auto refused = device_.Read(1, tag, Device::Urgency::kPatient);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot connect to " + where + ": Connection refused");
  EXPECT_EQ(Logged("next attempt in 10000 ms"), 1u);
  for (int i = 0; i < 3; ++i) {
    auto waiting = device_.Read(1, tag, Device::Urgency::kPatient);
    ASSERT_FALSE(waiting);
    // While backing off, a patient read gets the error of the last real attempt again, without a
    // new connect; the log count below confirms it.
    EXPECT_EQ(waiting.error(), refused.error());
  }
  EXPECT_EQ(Logged("cannot connect"), 1u);  // no attempt while backing off
  auto command = device_.Write(1, tag, 5);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), refused.error());
  EXPECT_EQ(Logged("cannot connect"), 2u);            // a command tries at once
  EXPECT_EQ(Logged("next attempt in 20000 ms"), 1u);  // and the back-off doubles

  // Same port and same map file as before, but a new process. The device is not told about it and
  // finds out only by trying.
  server = StartServer();
  // The server is already up, so this failure can only come from the running back-off. The write
  // that follows ignores the wait and reconnects.
  EXPECT_FALSE(device_.Read(1, tag, Device::Urgency::kPatient));  // still backing off
  auto back = device_.Write(1, tag, 6);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(server->WaitForOutput("write holding 40001 = 6", 5s)) << server->Output();
  EXPECT_EQ(Logged("device connected"), 2u);
}

TEST_F(ModbusDeviceTest, PollerReportsChangesBeyondTheDeadBandUntilAcknowledged) {
  // Must come before the server starts, because it reads the map then; afterwards a change needs
  // Reload().
  WriteMap({{0, 100}});
  auto server = StartServer();
  auto plan = std::make_shared<Plan>();
  plan->device = Settings(100ms);
  plan->device.event_id = "moved";
  plan->records.push_back({"tbl",
                           "rec",
                           1,
                           {Tag("level", Area::kHolding, 0, ValueType::kInt16, Order::kBig, 1, 5),
                            Tag("speed", Area::kHolding, 1, ValueType::kUint16)}});
  device_.Configure(plan->device);

  // `mu` and `events` are declared before the poller so that they outlive it, as its report
  // callback refers to both.
  std::mutex mu;  // guards events
  std::vector<Json> events;
  Poller poller(
      device_,
      [&](const Json& event) {
        std::lock_guard lock(mu);
        events.push_back(event);
        // The return value is the acknowledgement. The first report returns false, so the poller
        // must not take its values as reported and sends them again at a later poll.
        return events.size() > 1;  // the first report is not acknowledged
      },
      [](const std::string&) {});
  // The lock is taken anew for each look and released between looks, so that the poller can add
  // events meanwhile.
  auto seen = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return events.size() >= n;
    });
  };
  poller.Apply(plan);
  ASSERT_TRUE(seen(2));
  {
    // Held only within this block. Keeping it longer would block the report callback, and the next
    // seen() would lock the same mutex a second time.
    std::lock_guard lock(mu);
    EXPECT_EQ(events[0]["table"], "tbl");
    EXPECT_EQ(events[0]["id"], "rec");
    EXPECT_EQ(events[0]["eventId"], "moved");
    EXPECT_TRUE(events[0]["time"].is_number_integer());
    // Nothing was reported before, so the first event holds every tag, even "speed" at 0.
    EXPECT_EQ(events[0]["data"], Json({{"level", 100}, {"speed", 0}}));
    EXPECT_EQ(events[1]["data"], events[0]["data"]);  // sent again, as it was not acknowledged
  }

  // Level moves from 100 to 103, which is 3 and within the band, so only the speed's change from 0
  // to 7 is expected in the third event.
  Reload(*server, {{0, 103}, {1, 7}});  // level within its dead band of 5
  ASSERT_TRUE(seen(3));
  // 106 is only 3 away from the last value read, 103. It is reported because the comparison is
  // with the last one reported, 100; otherwise a slow drift would stay unseen.
  Reload(*server, {{0, 106}, {1, 7}});  // 6 away from the value last reported
  ASSERT_TRUE(seen(4));
  // Stopped before the lock is taken and the events are counted, so that no report can arrive
  // during the checks and the total of 4 is final.
  poller.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 4u) << Json(events).dump();
  EXPECT_EQ(events[2]["data"], Json({{"speed", 7}}));
  EXPECT_EQ(events[3]["data"], Json({{"level", 106}}));
}

}  // namespace
}  // namespace modbusdrv
