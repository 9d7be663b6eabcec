// Command execution over real parts: retries and what each attempt records, how the definition
// is resolved, converted and scripted, the failures before anything is sent, the settings that
// switch record keeping off, and an asynchronous command that holds no thread while it waits.
#include <atomic>
#include <future>

#include "tests/internal/bll/driver_command_fixture.h"

namespace bll::testing {
namespace {

class CommandTest : public CommandFixture {
 protected:
  static void SetUpTestSuite() { StartCmdPlatform(); }
  static void TearDownTestSuite() { StopPlatform(); }
};

TEST_F(CommandTest, RetryTwoFailsTwiceThenSucceedsRecordingEveryAttempt) {
  Script({R"({"code":500,"error":"忙1"})", R"({"code":500,"error":"忙2"})",
          R"({"code":200,"result":{"v":7}})"});
  auto r = driver_->Run(ctx_, Who(), Cmd("both", {{"x", 1}}, 2));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Json({{"v", 7}}));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::map<std::string, std::pair<std::string, std::string>> want;  // serial -> status, desc
  want[reqs[0].serial_no] = {"失败", "忙1"};
  want[reqs[1].serial_no] = {"失败", "忙2"};
  want[reqs[2].serial_no] = {"成功", "指令执行成功"};
  ASSERT_EQ(want.size(), 3u) << "each attempt draws its own serial number";

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    ASSERT_TRUE(want.count(l.serialNo)) << l.serialNo;
    EXPECT_EQ(std::make_pair(l.status, l.desc), want[l.serialNo]);
    EXPECT_EQ(l.type, "驱动管理");
  }
  auto instructs = Instructs();
  ASSERT_EQ(instructs.size(), 3u);
  std::set<std::string> instruct_ids;
  for (const auto& i : instructs) {
    instruct_ids.insert(i.id);
    EXPECT_EQ(i.user, "u1");
    EXPECT_EQ(i.table, kCmdTable);
    ASSERT_TRUE(i.command.has_value());
    EXPECT_EQ(Json::parse(*i.command)["retry"], 2) << "the command as received";
  }
  auto relations = Relations();
  ASSERT_EQ(relations.size(), 3u);
  std::set<std::string> related_ids, related_serials;
  for (const auto& rel : relations) {
    related_ids.insert(rel.instructid);
    related_serials.insert(rel.serialNo);
  }
  EXPECT_EQ(related_ids, instruct_ids);
  EXPECT_EQ(related_serials.size(), 3u);
  for (const auto& [serial, _] : want) EXPECT_TRUE(related_serials.count(serial)) << serial;

  auto logs = PlatformLogs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["message"], Red("忙1"));
  EXPECT_EQ(logs[1]["message"], Red("忙2"));
  EXPECT_EQ(logs[2]["message"], kGreen);
  EXPECT_EQ(logs[2]["type"], "发送指令");
  EXPECT_EQ(logs[2]["table"], Json({{"id", kCmdTable}}));
  EXPECT_EQ(logs[2]["tableData"], Json({{"id", "r1"}}));
  EXPECT_EQ(logs[2]["user"], Json({{"id", "u1"}}));
  EXPECT_EQ(logs[2]["remoteAddr"], "10.1.2.3");
  EXPECT_EQ(logs[2]["data"], Json({{"name", "both"}, {"params", {{"x", 1}}}}));

  EXPECT_EQ(Starts("send"), 3u);
  EXPECT_EQ(Starts("fail"), 2u);
  EXPECT_EQ(Starts("success"), 1u);
}

// What the driver receives for a command: the table's definition before the record's, the
// record's when only it has one, number conversion, the parameter script, other keys untouched.
TEST_F(CommandTest, DefinitionSentToTheDriver) {
  struct Case {
    std::string name;
    Json params;
    Json sent;
  };
  const std::vector<Case> cases = {
      {"both", {{"x", 1}}, {{"name", "both"}, {"src", "table"}, {"params", {{"x", 1}}}}},
      {"both", Json::object(), {{"name", "both"}, {"src", "table"}, {"params", {{"own", 1}}}}},
      {"rec-only",
       Json::object(),
       {{"name", "rec-only"}, {"src", "record"}, {"params", {{"keep", true}}}}},
      // 50 on 0..100 scaled to 0..4095 is 2047.5, rounded half away from zero; a text is kept.
      {"open", {{"v", 50}, {"s", "abc"}}, {{"v", 2048}, {"s", "abc"}}},
      {"scaled", {{"a", 2}, {"b", 0.5}}, {{"a", 20}, {"b", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.params.dump());
    size_t before = Requests().size();
    auto r = driver_->Run(ctx_, Who(), Cmd(c.name, c.params));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, Json({{"done", true}}));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.stream, driverlink::Stream::kRun);
    EXPECT_EQ(req.table_id, kCmdTable);
    EXPECT_EQ(req.ids, std::vector<std::string>{"r1"});
    Json sent = Json::parse(req.payload);
    if (c.name == "open" || c.name == "scaled") {
      EXPECT_EQ(sent["params"], c.sent);
      if (c.name == "open") EXPECT_EQ(sent["form"][0]["fixed"], 0) << "form passed through";
    } else {
      EXPECT_EQ(sent, c.sent);
    }
  }
}

// Failures before the send: nothing reaches the driver; the attempt still leaves its records,
// a red platform log entry and one "fail" start; only a failure after the definition was
// resolved has fired "send".
TEST_F(CommandTest, FailuresBeforeTheSend) {
  struct Case {
    std::string name;
    Json params;
    std::string table;
    int64_t code;
    std::string text;
    bool sent_trigger;
  };
  const std::vector<Case> cases = {
      {"open", {{"v", nullptr}}, kCmdTable, 130010020, "原始值为空", false},
      {"nope", Json::object(), kCmdTable, 130010041, "未找到指令", false},
      {"both", Json::object(), kUnservedTable, 130010037, "未找到运行设备采集的驱动服务", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.table);
    size_t logs = PlatformLogs().size(), lines = Lines().size(), instructs = Instructs().size();
    size_t sends = Starts("send"), fails = Starts("fail");
    auto r = driver_->Run(ctx_, Who(), Cmd(c.name, c.params, 0, c.table));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Instructs().size(), instructs + 1);
    auto all_lines = Lines();
    ASSERT_EQ(all_lines.size(), lines + 1);
    EXPECT_EQ(all_lines.back().status, "失败");
    EXPECT_EQ(all_lines.back().desc, c.text);
    auto all_logs = PlatformLogs();
    ASSERT_EQ(all_logs.size(), logs + 1);
    EXPECT_EQ(all_logs.back()["message"], Red(c.text));
    EXPECT_EQ(Starts("send"), sends + (c.sent_trigger ? 1 : 0));
    EXPECT_EQ(Starts("fail"), fails + 1);
  }
}

TEST_F(CommandTest, NegativeRetryMakesNoAttempt) {
  auto r = driver_->Run(ctx_, Who(), Cmd("both", Json::object(), -1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Instructs().empty());
  EXPECT_TRUE(PlatformLogs().empty());
}

// The calling thread is free as soon as the command is sent; the answer completes it later.
TEST_F(CommandTest, AsyncCommandReturnsBeforeTheDriverAnswers) {
  Script({}, /*fallback=*/"");
  std::promise<errors::Result<Json>> got;
  auto future = got.get_future();
  driver_->RunAsync(ctx_, Who(), Cmd("both"),
                    [&got](errors::Result<Json> r) { got.set_value(std::move(r)); });
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  Release(R"({"code":200,"result":"late"})");
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto r = future.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "late");
  // The exit actions ran before the answer was handed over.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].status, "成功");
  EXPECT_EQ(PlatformLogs().size(), 1u);
}

// A driver that never answers: the command ends with the wait's bound (AnswerWait, as the
// context has no deadline) and records the failure.
TEST_F(CommandTest, SilentDriverEndsWithTimeoutAndIsRecorded) {
  Script({}, /*fallback=*/"");
  auto r = driver_->Run(ctx_, Who(), Cmd("both"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Code(r.error()), 130010028);
  auto logs = PlatformLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], Red(r.error().Text()));
  EXPECT_EQ(Starts("fail"), 1u);
}

class CommandWaitTest : public CommandTest {
 protected:
  // Long enough that no held command ends on its own during the test.
  void SetUp() override { BuildCmd(false, false, 30s); }
};

// Commands waiting on their driver hold no worker: with far more of them waiting than the
// Driver has workers, another command still goes through, and the waiting ones end as their
// answers come.
TEST_F(CommandWaitTest, WaitingCommandsHoldNoWorker) {
  constexpr size_t kWaiting = 20;  // the Driver's own pool has 4 workers
  Script(std::vector<std::string>(kWaiting, ""));
  std::atomic<size_t> ended{0};
  for (size_t i = 0; i < kWaiting; ++i) {
    driver_->RunAsync(ctx_, Who(), Cmd("both"), [&ended](errors::Result<Json>) { ++ended; });
  }
  ASSERT_TRUE(WaitRequests(kWaiting));
  auto r = driver_->Run(ctx_, Who(), Cmd("both"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ended.load(), 0u) << "the waiting commands are still waiting";
  for (size_t i = 0; i < kWaiting; ++i) Release(R"({"code":200,"result":1})");
  EXPECT_TRUE(simtest::Eventually([&] { return ended.load() == kWaiting; }));
  EXPECT_EQ(Lines().size(), kWaiting + 1);
}

class CommandClosedInstructTest : public CommandTest {
 protected:
  void SetUp() override { BuildCmd(/*close_instruct=*/true); }
};

TEST_F(CommandClosedInstructTest, SuccessWritesNoInstructRecordsButLogsAndTriggers) {
  auto r = driver_->Run(ctx_, Who(), Cmd("both"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(Instructs().empty());
  EXPECT_TRUE(Relations().empty());
  EXPECT_TRUE(Lines().empty());
  auto logs = PlatformLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], kGreen);
  EXPECT_EQ(Starts("send"), 1u);
  EXPECT_EQ(Starts("success"), 1u);
  // The serial number still reaches the driver.
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].serial_no.size(), 36u);
}

class CommandCloseLogWithServiceTest : public CommandTest {
 protected:
  void SetUp() override { BuildCmd(false, /*close_log_with_service=*/true); }
};

TEST_F(CommandCloseLogWithServiceTest, OnlyPlatformServicesSkipThePlatformLog) {
  const std::vector<std::pair<std::string, size_t>> cases = {{"service", 0}, {"web", 1}};
  for (const auto& [type, logs] : cases) {
    SCOPED_TRACE(type);
    size_t before = PlatformLogs().size();
    auto r = driver_->Run(ctx_, Who(type), Cmd("both"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(PlatformLogs().size(), before + logs);
  }
  EXPECT_EQ(Lines().size(), 2u) << "instruct-log lines are written either way";
}

}  // namespace
}  // namespace bll::testing
