// Commands and tag writes through the real service, driver-sim and platform-sim: the driver's
// answer comes back, and the instruct with its log line, the platform's operation-log entry and
// the command flows' starts are left behind; the definition is the table's before the record's;
// a retried command leaves one trail per attempt; a tag write without params sends null; the
// routes need the caller's token; a request over the link's message limit is refused alone.
// Every answer is also checked against docs/openapi.yaml. The
// records go to SQLite only: their stores are covered on every dialect by the record suites.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/commands_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class CommandsTest : public CommandsFixture {
 protected:
  // The flow-engine starts of `flow` among the platform calls from index `from` on, as indexes.
  std::vector<size_t> FlowStarts(const std::string& flow, size_t from) const {
    std::vector<size_t> out;
    auto calls = PlatformCalls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i]["method"] != "/engine.EngineService/Run") continue;
      if (calls[i]["request"].value("element", Json::object()).value("id", "") == flow) {
        out.push_back(i);
      }
    }
    return out;
  }
};

TEST_P(CommandsTest, CommandAnswersTheDriversResultAndLeavesItsTrail) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "m-" + Unique();
  const size_t before = PlatformCalls().size();

  auto r = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord1, "start", mark),
                {{"Request-Type", "web"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The sim echoes what it received: the table's definition with the request's params.
  EXPECT_EQ(r.json, (Json{{"name", "start"}, {"origin", "table"}, {"params", {{"mark", mark}}}}));

  auto instructs = InstructsMarked(mark);
  ASSERT_EQ(instructs.size(), 1u);
  const Json& instruct = instructs[0];
  EXPECT_EQ(instruct["user"]["id"], kUserId);
  EXPECT_EQ(instruct["table"]["id"], kCmdTable);
  EXPECT_EQ(instruct["command"]["tableData"], kRecord1);
  ASSERT_EQ(instruct["logs"].size(), 1u) << instruct.dump();
  EXPECT_EQ(instruct["logs"][0]["type"], "驱动管理");
  EXPECT_EQ(instruct["logs"][0]["status"], "成功");
  EXPECT_EQ(instruct["logs"][0]["desc"], "指令执行成功");

  auto logs = PlatformLogsMarked(mark);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["type"], "发送指令");
  EXPECT_EQ(logs[0]["table"]["id"], kCmdTable);
  EXPECT_EQ(logs[0]["tableData"]["id"], kRecord1);
  EXPECT_EQ(logs[0]["user"]["id"], kUserId);
  EXPECT_EQ(logs[0]["remoteAddr"], "127.0.0.1");
  EXPECT_EQ(logs[0]["data"]["name"], "start");
  EXPECT_NE(logs[0].value("message", "").find("指令执行成功"), std::string::npos) << logs[0];

  // The "send" flow starts before the driver is asked, the "success" flow after it answered.
  auto sends = FlowStarts(kSendFlow, before);
  auto successes = FlowStarts(kSuccessFlow, before);
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(successes.size(), 1u);
  EXPECT_LT(sends[0], successes[0]);
  const Json start = PlatformCalls()[sends[0]]["request"];
  EXPECT_EQ(start["variables"][kSendFlow]["cmdName"], "start");
  EXPECT_EQ(start["variables"][kSendFlow]["#$tableData"]["id"], kRecord1);
}

TEST_P(CommandsTest, DefinitionIsTheTablesBeforeTheRecords) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    Json params;
    long status;
    Json answer;  // the echoed definition, or the error's code and message
  } cases[] = {
      {"start", {{"n", 1}}, 200, {{"name", "start"}, {"origin", "table"}, {"params", {{"n", 1}}}}},
      {"reset", {{"n", 2}}, 200, {{"name", "reset"}, {"origin", "record"}, {"params", {{"n", 2}}}}},
      // 50 on 0..100 is 2047.5 on 0..4095, rounded to no decimals.
      {"setSpeed", {{"v", 50}}, 200, {{"params", {{"v", 2048}}}}},
      {"fly", {{"n", 3}}, 400, {{"code", 130010041}, {"message", "未找到指令"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cmd = Command(kCmdTable, kRecord2, c.name, "");
    cmd["params"] = c.params;
    auto r = Call("POST", "/driver/driver/command", cmd);
    ASSERT_EQ(r.status, c.status) << r.body;
    for (const auto& [key, value] : c.answer.items()) EXPECT_EQ(r.json[key], value) << r.body;
  }
}

TEST_P(CommandsTest, RetryLeavesOneTrailPerAttempt) {
  auto sim = ServeGroup(kFlakyGroup, {"--fail-first", "run=2:500:设备忙"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "m-" + Unique();

  auto r = Call("POST", "/driver/driver/command",
                Command(kFlakyTable, kFlakyRecord, "start", mark, /*retry=*/2));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["params"]["mark"], mark);
  EXPECT_EQ(RequestLines(*sim, "run").size(), 3u) << sim->Output();

  auto instructs = InstructsMarked(mark);
  ASSERT_EQ(instructs.size(), 3u);
  std::vector<std::string> statuses;
  for (const auto& i : instructs) {
    ASSERT_EQ(i["logs"].size(), 1u) << i.dump();
    statuses.push_back(i["logs"][0]["status"]);
    if (statuses.back() == "失败") {
      EXPECT_EQ(i["logs"][0]["desc"], "设备忙") << i.dump();
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"失败", "失败", "成功"}));
  EXPECT_EQ(PlatformLogsMarked(mark).size(), 3u);
}

TEST_P(CommandsTest, TagWriteSendsTheTablesTagWithTheRequestsParams) {
  auto& sim = MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  // Without params the tag goes out with params null; the path's id is not read.
  auto r = Call("POST", "/driver/driver/ignored/tag",
                {{"table", kCmdTable}, {"tableData", kRecord3}, {"id", "speed"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json,
            (Json{{"id", "speed"}, {"name", "转速"}, {"origin", "table"}, {"params", nullptr}}));
  auto sent = RequestLines(sim, "writeTag");
  ASSERT_FALSE(sent.empty()) << sim.Output();
  Json request = Json::parse(sent.back().substr(sent.back().find('{')), nullptr, false);
  ASSERT_TRUE(request.is_object()) << sent.back();
  EXPECT_EQ(request["tableId"], kCmdTable);
  EXPECT_TRUE(request["payload"].contains("params") && request["payload"]["params"].is_null())
      << sent.back();

  auto with =
      Call("POST", "/driver/driver/speed/tag",
           {{"table", kCmdTable}, {"tableData", kRecord3}, {"id", "speed"}, {"params", 42}});
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(with.json["params"], 42);

  auto unknown = Call("POST", "/driver/driver/speed/tag",
                      {{"table", kCmdTable}, {"tableData", kRecord3}, {"id", "torque"}});
  ASSERT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(unknown.json["code"], 130010043);
  EXPECT_EQ(unknown.json["message"], "未找到数据点");
}

TEST_P(CommandsTest, RoutesNeedTheCallersToken) {
  struct Case {
    const char* path;
    Json body;
  } cases[] = {
      {"/driver/driver/command", Command(kCmdTable, kRecord1, "start", "anonymous")},
      {"/driver/driver/x/tag", {{"table", kCmdTable}, {"tableData", kRecord1}, {"id", "speed"}}},
      {"/driver/driver/batchRun",
       {{"tableId", kCmdTable},
        {"tableDataIds", {kRecord1}},
        {"type", "async"},
        {"command", {{"name", "start"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Call("POST", c.path, c.body, {{"Authorization", ""}});
    ASSERT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.json["code"], 100010002);
  }
  EXPECT_TRUE(PlatformLogsMarked("anonymous").empty());
}

TEST_P(CommandsTest, AsyncBatchFillsItsLogRecordByRecord) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "m-" + Unique();
  auto r = Call("POST", "/driver/driver/batchRun",
                {{"tableId", kCmdTable},
                 {"tableDataIds", {kRecord1, kRecord2, kRecord3}},
                 {"type", "async"},
                 {"command", {{"name", "start"}, {"params", {{"mark", mark}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_string()) << r.body;
  const std::string id = r.json;
  EXPECT_EQ(id.size(), 36u) << id;

  const Json done = {{kRecord1, kBatchDone}, {kRecord2, kBatchDone}, {kRecord3, kBatchDone}};
  EXPECT_EQ(BatchLogOnceFilled(id, 3), done);
  // Each record ran as a command of its own.
  auto instructs = InstructsMarked(mark);
  std::vector<std::string> records;
  for (const auto& i : instructs) records.push_back(i["command"]["tableData"]);
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{kRecord1, kRecord2, kRecord3}));
}

TEST_P(CommandsTest, BatchOfTypeAllAnswersItsIdWhenTheDriverFails) {
  auto& sim = MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  auto r = Call("POST", "/driver/driver/batchRun",
                {{"tableId", kCmdTable},
                 {"tableDataIds", {kRecord1, kRecord2}},
                 {"type", "all"},
                 {"command", {{"name", "start"}, {"retry", 1}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_string()) << r.body;
  // "all" answers after its attempts: the log is complete at once.
  auto log = Call("GET", "/driver/driver/batchRunLog/" + r.json.get<std::string>());
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.json, (Json{{"batchRun", "设备忙"}}));
  auto sent = RequestLines(sim, "batchRun");
  ASSERT_GE(sent.size(), 2u) << sim.Output();
  Json request = Json::parse(sent.back().substr(sent.back().find('{')), nullptr, false);
  EXPECT_EQ(request["ids"], (Json{kRecord1, kRecord2})) << sent.back();
}

TEST_P(CommandsTest, RefusedBatchesAndUnknownBatchIds) {
  const Json command = {{"name", "start"}};
  struct Case {
    const char* what;
    Json body;
    int64_t code;
  } cases[] = {
      {"no table",
       {{"tableDataIds", {kRecord1}}, {"type", "all"}, {"command", command}},
       130010015},
      {"no records, no query",
       {{"tableId", kCmdTable}, {"type", "all"}, {"command", command}},
       130010016},
      {"unknown type",
       {{"tableId", kCmdTable},
        {"tableDataIds", {kRecord1}},
        {"type", "later"},
        {"command", command}},
       130010018},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call("POST", "/driver/driver/batchRun", c.body);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["code"], c.code);
  }
  // A refused batch leaves a batch-level entry in the platform's operation log.
  bool logged = false;
  for (auto& call : PlatformCalls("/core.LogService/Create")) {
    const Json entry = call["request"].value("data", Json::object());
    logged = logged || (entry.value("type", "") == "批量发送指令" &&
                        entry.value("message", "") == "指令配置中类型未找到");
  }
  EXPECT_TRUE(logged);

  auto unknown = Call("GET", "/driver/driver/batchRunLog/no-such-batch");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.json, Json::object());
}

INSTANTIATE_TEST_SUITE_P(SQLite, CommandsTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

// The driver link with a message limit of 1 MiB (`Server.GRPC.Limit`).
class CommandsMessageLimitTest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    return "App:\n  Server:\n    GRPC:\n      Limit: 1\n";
  }
};

// A request larger than the stream may send is refused on its own: the driver's streams and its
// registration stay, and its next request is served.
TEST_P(CommandsMessageLimitTest, ARequestOverTheMessageLimitIsRefusedAlone) {
  auto sim = ServeGroup(kCmdGroup);
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "big-" + Unique();
  const std::string blob(1200 * 1000, 'x');
  Json command = Command(kCmdTable, kRecord1, "start", mark);
  command["params"]["blob"] = blob;
  const Json tag = {{"table", kCmdTable}, {"tableData", kRecord1}, {"id", "speed"}, {"params", blob}};
  struct Case {
    const char* path;
    Json body;
  } cases[] = {{"/driver/driver/command", command}, {"/driver/driver/x/tag", tag}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = Call("POST", c.path, c.body);
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    EXPECT_EQ(refused.json["code"], 130010027) << refused.body.substr(0, 300);
    EXPECT_NE(refused.json.value("message", "").find("1048576"), std::string::npos)
        << refused.body.substr(0, 300);
  }
  auto listed = Call("GET", "/driver/driver/list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json.size(), 1u) << listed.body;
  auto served = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord1, "start", mark));
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(sim->Output().find("ended "), std::string::npos) << sim->Output();
}

INSTANTIATE_TEST_SUITE_P(SQLite, CommandsMessageLimitTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
