// Batch runs over real parts: "sync" filling its log record by record, "async" running every
// record at once and keeping each record's last error, "all" in one batch message, the refusals
// with their batch-level platform log entry, and the log of an unknown batch.
#include "tests/internal/bll/driver_command_fixture.h"

namespace bll::testing {
namespace {

using Log = std::map<std::string, std::string>;
constexpr char kDone[] = "指令执行成功！";

class BatchTest : public CommandFixture {
 protected:
  static void SetUpTestSuite() { StartCmdPlatform(); }
  static void TearDownTestSuite() { StopPlatform(); }

  // Cmd fills in r1 as the command's own record, but the ids given here decide: a batch of r2 must
  // send r2.
  entity::BatchRunConfig Batch(const std::string& type, std::vector<std::string> ids,
                               int64_t retry = 0) {
    entity::BatchRunConfig b;
    b.tableId = kCmdTable;
    b.tableDataIds = std::move(ids);
    b.type = type;
    b.command = Cmd("both", {{"x", 1}}, retry);
    return b;
  }
  // Compares the whole map, so a surplus entry fails as well. Polling is needed because sync and
  // async batches go on after BatchRun has returned.
  bool LogBecomes(const std::string& id, const Log& want) {
    return simtest::Eventually([&] { return driver_->GetBatchRunLog(ctx_, id) == want; });
  }
};

TEST_F(BatchTest, SyncAnswersAtOnceAndFillsItsLogRecordByRecord) {
  // With no scripted answers and an empty fallback the driver holds every request until Release,
  // which lets the test stop the batch between records.
  Script({}, /*fallback=*/"");
  auto id = driver_->BatchRun(ctx_, Who(), Batch("sync", {"r1", "r2", "r3"}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(id->size(), 36u);
  // A request and its held reply are stored under one lock, so once this wait ends Release has a
  // reply to send. Calling Release earlier could find none.
  ASSERT_TRUE(WaitRequests(1));
  // r1 is with the driver but unanswered: an entry appears only with the outcome.
  EXPECT_TRUE(driver_->GetBatchRunLog(ctx_, *id).empty());

  Release(R"({"code":200,"result":1})");
  ASSERT_TRUE(LogBecomes(*id, {{"r1", kDone}}));
  ASSERT_TRUE(WaitRequests(2));
  // An error does not end the batch: its text becomes r2's entry and r3 is still sent.
  Release(R"({"code":500,"error":"r2坏了"})");
  ASSERT_TRUE(LogBecomes(*id, {{"r1", kDone}, {"r2", "r2坏了"}}));
  ASSERT_TRUE(WaitRequests(3));
  Release(R"({"code":200,"result":3})");
  ASSERT_TRUE(LogBecomes(*id, {{"r1", kDone}, {"r2", "r2坏了"}, {"r3", kDone}}));

  // One record at a time, in order, each on its own copy of the command.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].stream, driverlink::Stream::kRun);
    EXPECT_EQ(reqs[i].ids, std::vector<std::string>{"r" + std::to_string(i + 1)});
  }
  ASSERT_TRUE(simtest::Eventually([&] { return Lines().size() == 3; }));
}

TEST_F(BatchTest, AsyncRunsEveryRecordAtOnce) {
  Script({}, /*fallback=*/"");
  auto id = driver_->BatchRun(ctx_, Who(), Batch("async", {"r1", "r2", "r3"}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // All three are with the driver before any is answered.
  ASSERT_TRUE(WaitRequests(3));
  std::set<std::string> records;
  for (const auto& r : Requests()) records.insert(r.ids.at(0));
  EXPECT_EQ(records, (std::set<std::string>{"r1", "r2", "r3"}));
  for (int i = 0; i < 3; ++i) Release(R"({"code":200,"result":true})");
  ASSERT_TRUE(LogBecomes(*id, {{"r1", kDone}, {"r2", kDone}, {"r3", kDone}}));
}

TEST_F(BatchTest, AsyncRetryKeepsTheSecondError) {
  // A retry of 1 gives two attempts, and both fail. Were there a third, it would get the fallback
  // answer and the log would show kDone.
  Script({R"({"code":500,"error":"第一次"})", R"({"code":500,"error":"第二次"})"});
  auto id = driver_->BatchRun(ctx_, Who(), Batch("async", {"r2"}, /*retry=*/1));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_TRUE(LogBecomes(*id, {{"r2", "第二次"}}));
  EXPECT_EQ(Requests().size(), 2u);
  // Each failed attempt starts the fail flow, not just the last one.
  ASSERT_TRUE(simtest::Eventually([&] { return Starts("fail") == 2; }));
}

TEST_F(BatchTest, AllWithADriverErrorStillAnswersTheBatchId) {
  Script({R"({"code":500,"error":"整批失败"})"});
  auto id = driver_->BatchRun(ctx_, Who(), Batch("all", {"r1", "r2"}));
  // A driver error is the outcome of the batch, not a refusal: the id is returned and the error is
  // logged under the key batchRun instead of per record.
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // "all" answers after its attempts: the log is complete at once.
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *id), (Log{{"batchRun", "整批失败"}}));

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].stream, driverlink::Stream::kBatchRun);
  EXPECT_EQ(reqs[0].table_id, kCmdTable);
  EXPECT_EQ(reqs[0].ids, (std::vector<std::string>{"r1", "r2"}));
  // r1 and r2 each have their own definition of this command, with src record; the batch sends the
  // table's definition.
  EXPECT_EQ(Json::parse(reqs[0].payload)["src"], "table");

  auto logs = PlatformLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"], Red("整批失败"));
  EXPECT_EQ(logs[0]["tableDatas"], Json({{{"id", "r1"}}, {{"id", "r2"}}}));
  EXPECT_FALSE(logs[0].contains("signatures"));
  auto instructs = Instructs();
  ASSERT_EQ(instructs.size(), 1u);
  ASSERT_TRUE(instructs[0].tableData.has_value());
  EXPECT_EQ(Json::parse(*instructs[0].tableData), Json({"r1", "r2"}));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].desc, "整批失败");
  EXPECT_TRUE(FlowStarts().empty()) << "a batch message fires no flow trigger";
}

TEST_F(BatchTest, AllSelectsRecordsByQuery) {
  auto b = Batch("all", {});
  // The query names r3 first, yet r1, r3 is expected: the request follows the order the platform
  // answers in, not that of the $in list.
  b.query = R"({"filter":{"id":{"$in":["r3","r1"]}}})";
  auto id = driver_->BatchRun(ctx_, Who(), b);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(driver_->GetBatchRunLog(ctx_, *id), (Log{{"batchRun", kDone}}));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].ids, (std::vector<std::string>{"r1", "r3"})) << "in the order returned";
}

TEST_F(BatchTest, RefusalsStoreTheBatchLevelLogEntry) {
  struct Case {
    std::string table;
    std::vector<std::string> ids;
    std::string query;
    std::string type;
    int64_t code;
  };
  // Each row breaks one thing and keeps the rest valid, so its code can come only from that: no
  // table, neither ids nor a query, a query that matches no record, an unknown type.
  const std::vector<Case> cases = {
      {"", {"r1"}, "", "all", 130010015},
      {kCmdTable, {}, "", "all", 130010016},
      {kCmdTable, {}, R"({"filter":{"id":"none"}})", "sync", 130010017},
      {kCmdTable, {"r1", "r2"}, "", "sometimes", 130010018},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto b = Batch(c.type, c.ids);
    b.tableId = c.table;
    b.query = c.query;
    b.authorizers = std::vector<std::string>{"审批人"};
    size_t before = PlatformLogs().size();
    auto id = driver_->BatchRun(ctx_, Who(), b);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(Code(id.error()), c.code);
    auto logs = PlatformLogs();
    ASSERT_EQ(logs.size(), before + 1);
    const Json& entry = logs.back();
    EXPECT_EQ(entry["type"], "批量发送指令");
    EXPECT_EQ(entry["message"], id.error().Text());
    EXPECT_EQ(entry["table"], Json({{"id", c.table}}));
    EXPECT_EQ(entry["tableData"], Json({{"ids", c.ids}}));
    EXPECT_EQ(entry["data"], Json({{"name", "both"}, {"params", {{"x", 1}}}}));
    EXPECT_EQ(entry["authorizers"], Json({"审批人"}));
    EXPECT_EQ(entry["user"], Json({{"id", "u1"}}));
  }
  // Unlike a single command that fails before its send, a refused batch leaves no instruct record.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Instructs().empty());
}

// An unknown id and a batch still waiting for its first answer look the same to the caller: both
// give an empty map.
TEST_F(BatchTest, UnknownBatchIdHasAnEmptyLog) {
  EXPECT_TRUE(driver_->GetBatchRunLog(ctx_, "no-such-batch").empty());
}

}  // namespace
}  // namespace bll::testing
