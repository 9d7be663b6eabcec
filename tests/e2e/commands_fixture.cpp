// CommandsFixture: the device tables and flows of the platform, the sims that serve the groups,
// and the read-back of what commands left behind.
#include "tests/e2e/commands_fixture.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Builds the platform's tables and flows, starts driver sims against the service, and reads back
// the traces that commands leave. Serving a group stores an instance first, then connects a sim
// under the same service id and waits for its start request. One motor sim sits in a
// function-local static, started on first use and dropped at suite teardown. Commands carry a mark
// in their params, by which the readers pick out one test's instructs and log entries from those
// of other tests.
std::unique_ptr<testsupport::Process>& SharedMotorSim() {
  static std::unique_ptr<testsupport::Process> sim;
  return sim;
}

Json Table(const char* name, const char* group, Json commands, Json tags, Json records) {
  return {{"schema",
           {{"name", name},
            {"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}},
            {"device",
             {{"driver", kDriverType},
              {"groupId", group},
              {"commands", std::move(commands)},
              {"tags", std::move(tags)}}}}},
          {"records", std::move(records)}};
}

Json CommandFlow(const char* id, const char* status) {
  // In these Json braces one more level turns an object into a one-element array: publishFlow,
  // selectRecord and command are lists, while table is a plain object.
  return {{"id", id},
          {"name", std::string("启动指令 ") + status},
          {"type", "指令事件"},
          {"publishFlow", {{{"id", std::string("node-") + id}}}},
          {"settings",
           {{"table", {{"id", kCmdTable}}},
            {"selectType", "记录选择"},
            {"selectRecord", {{{"id", kRecord1}}}},
            {"cmdStatus", status},
            {"command", {{{"name", "start"}}}}}}};
}

}  // namespace

Json CommandsFixture::CommandPlatformFixture() {
  Json f = DefaultPlatformFixture();
  const Json number_form = {
      {{"type", "number"},
       {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4095}}},
       {"fixed", 0}}};
  // "start" is defined here and again by the motor records, with a different origin, so an echoed
  // answer shows which definition won. "setSpeed" exists only here: its form turns 50 into 50 /
  // 100 * 4095 = 2047.5, which goes out as 2048.
  const Json table_commands = {{{"name", "start"}, {"origin", "table"}},
                               {{"name", "setSpeed"}, {"origin", "table"}, {"form", number_form}}};
  const Json record_device = {
      {"commands",
       {{{"name", "start"}, {"origin", "record"}}, {{"name", "reset"}, {"origin", "record"}}}}};
  Json motors = Json::array();
  int n = 0;
  for (const char* id : {kRecord1, kRecord2, kRecord3}) {
    // Names count from 1, so kRecord3 becomes "3号电机", the name the UpdateTableData test expects
    // back.
    motors.push_back(
        {{"id", id}, {"name", std::to_string(++n) + "号电机"}, {"device", record_device}});
  }
  const Json start = {{{"name", "start"}, {"origin", "table"}}};
  f["tables"][kCmdTable] =
      Table("电机", kCmdGroup, table_commands,
            {{{"id", "speed"}, {"name", "转速"}, {"origin", "table"}}}, std::move(motors));
  f["tables"][kFlakyTable] = Table("偶发故障设备", kFlakyGroup, start, Json::array(),
                                   {{{"id", kFlakyRecord}, {"name", "故障设备"}}});
  f["tables"][kSilentTable] = Table("无响应设备", kSilentGroup, start, Json::array(),
                                    {{{"id", kSilentRecord}, {"name", "无响应"}}});
  f["flows"].push_back(CommandFlow(kSendFlow, "send"));
  f["flows"].push_back(CommandFlow(kSuccessFlow, "success"));
  return f;
}

void CommandsFixture::TearDownTestSuite() {
  // The sim goes before the services it is connected to. The null pointer left here also makes the
  // next suite's MotorSim() start a new sim.
  SharedMotorSim().reset();
  RecordsFixture::TearDownTestSuite();
}

std::unique_ptr<testsupport::Process> CommandsFixture::ServeGroup(const std::string& group,
                                                                  std::vector<std::string> extra) {
  return ServeGroupAs("svc-" + Unique(), group, std::move(extra));
}

std::unique_ptr<testsupport::Process> CommandsFixture::ServeGroupAs(
    const std::string& svc, const std::string& group, std::vector<std::string> extra) {
  auto made = Call("POST", "/driver/driverInstance",
                   {{"id", svc},
                    {"name", "inst-" + svc},
                    {"driverType", kDriverType},
                    {"groupId", group},
                    {"runMode", "one"},
                    {"distributed", "all"}});
  // Non-fatal: a refused instance is reported, but the sim is still started and may then time out
  // in ConnectAs.
  EXPECT_EQ(made.status, 200) << made.body;
  return ConnectAs(svc, std::move(extra));
}

std::unique_ptr<testsupport::Process> CommandsFixture::ConnectAs(const std::string& svc,
                                                                 std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--health-interval", "0"});
  auto sim = StartDriverSim(svc, std::move(extra));
  // ASSERT_TRUE needs a function returning void, hence the lambda. A failure leaves only the
  // lambda, so the sim is returned even after the timeout.
  [&] {
    ASSERT_TRUE(sim->WaitForOutput("request " + svc + " start", 30s))
        << sim->Output() << "\nservice:\n"
        << ServiceOutput();
  }();
  return sim;
}

testsupport::Process& CommandsFixture::MotorSim() {
  // A reference, so that the assignment below fills the shared static. The sim's output grows
  // across tests, which is why they read the last request line rather than exact totals.
  auto& sim = SharedMotorSim();
  if (!sim) sim = ServeGroup(kCmdGroup, {"--on", "batchRun=error:500:设备忙"});
  return *sim;
}

Json CommandsFixture::Command(const std::string& table, const std::string& record,
                              const std::string& name, const std::string& mark, int retry) {
  // retry counts extra attempts: with 2 and a driver that fails twice, the command runs three
  // times and leaves three instructs with one mark.
  return {{"table", table},
          {"tableData", record},
          {"name", name},
          {"retry", retry},
          {"params", {{"mark", mark}}}};
}

std::vector<Json> CommandsFixture::InstructsMarked(const std::string& mark) {
  const Json doc = {{"project", {{"command", 1}, {"user", 1}, {"table", 1}, {"time", 1}}},
                    {"sort", {{"time", 1}}}};
  auto page = Call("GET", "/driver/instruct" + QueryParam(doc.dump()));
  EXPECT_EQ(page.status, 200) << page.body;
  std::vector<Json> out;
  if (!page.json.is_array()) return out;
  for (const auto& i : page.json) {
    const Json* params = i.contains("command") ? &i["command"]["params"] : nullptr;
    // value() throws on anything but an object, hence the check before it. Params without a mark
    // read as "", so an empty mark would match those too.
    if (params && params->is_object() && params->value("mark", "") == mark) out.push_back(i);
  }
  return out;
}

std::vector<Json> CommandsFixture::PlatformLogsMarked(const std::string& mark) const {
  std::vector<Json> out;
  for (auto& call : PlatformCalls("/core.LogService/Create")) {
    const Json entry = call["request"].value("data", Json());
    if (!entry.is_object()) continue;
    // The entry's own data is the command, whose params hold the mark.
    const Json params = entry.value("data", Json::object()).value("params", Json());
    if (params.is_object() && params.value("mark", "") == mark) out.push_back(entry);
  }
  return out;
}

Json CommandsFixture::BatchLogOnceFilled(const std::string& id, size_t entries) {
  Json last;
  // The pause is the loop's step, so a break returns without a last sleep.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto r = Call("GET", "/driver/driver/batchRunLog/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    last = r.json;
    // An async batch fills its log gradually: with entries = 3, a log of two records is read
    // again. An error status ends the wait at once.
    if (r.status != 200 || (last.is_object() && last.size() >= entries)) break;
  }
  return last;
}

std::vector<std::string> CommandsFixture::RequestLines(const testsupport::Process& sim,
                                                       const std::string& stream) {
  std::vector<std::string> out;
  std::istringstream in(sim.Output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("request ", 0) != 0) continue;
    // "request <service id> <stream> <request as JSON>"
    size_t kind = line.find(' ', 8);
    // The search starts at 8, just past "request ". In "request svc-1 run {...}" it finds the
    // space at 13 and compares "run " from 14; the trailing space rules out longer stream names
    // that begin the same.
    if (kind != std::string::npos && line.compare(kind + 1, stream.size() + 1, stream + " ") == 0) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace e2e
