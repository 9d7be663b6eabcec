// Tag writes over real parts: the definition the driver receives (the table's before the
// record's, the request's params, null without them), what a write records, and how its
// failures differ from a command's.
#include "tests/internal/bll/driver_command_fixture.h"

namespace bll::testing {
namespace {

// Each write addresses record r1; only the table, the tag id and the params vary. The default
// table is one the suite expects to be served, so a case that needs an unserved one passes
// kUnservedTable.
entity::WriteTag Tag(const std::string& id, Json params, const std::string& table = kCmdTable) {
  entity::WriteTag t;
  t.table = table;
  t.tableData = "r1";
  t.id = id;
  t.params = std::move(params);
  return t;
}

class TagTest : public CommandFixture {
 protected:
  static void SetUpTestSuite() { StartCmdPlatform(); }
  static void TearDownTestSuite() { StopPlatform(); }
};

TEST_F(TagTest, DefinitionSentToTheDriver) {
  struct Case {
    std::string id;
    Json params;
    Json sent;
  };
  // tag1 is defined in the table and tag2 is taken from the record, as src shows. The second case
  // passes null params and expects the key to be sent with a null value, not left out.
  const std::vector<Case> cases = {
      {"tag1", 5, {{"id", "tag1"}, {"src", "table"}, {"addr", 40001}, {"params", 5}}},
      {"tag1", nullptr, {{"id", "tag1"}, {"src", "table"}, {"addr", 40001}, {"params", nullptr}}},
      {"tag2", {{"a", 1}}, {{"id", "tag2"}, {"src", "record"}, {"params", {{"a", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.params.dump());
    // Requests pile up over the cases, so the size taken here turns the check below into "exactly
    // one more" and makes back() the request of this case.
    size_t before = Requests().size();
    auto r = driver_->WriteTag(ctx_, Who(), Tag(c.id, c.params));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, Json({{"done", true}}));
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().stream, driverlink::Stream::kWriteTag);
    EXPECT_EQ(reqs.back().ids, std::vector<std::string>{"r1"});
    // The payload is parsed before it is compared, so key order and spacing in the sent text do
    // not matter here.
    EXPECT_EQ(Json::parse(reqs.back().payload), c.sent);
  }
  // Read once after the loop: three writes must have left three lines, three instructs and three
  // platform logs, one of each per write.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& l : lines) EXPECT_EQ(l.desc, "数据点写入执行成功");
  auto instructs = Instructs();
  ASSERT_EQ(instructs.size(), cases.size());
  for (const auto& i : instructs) {
    EXPECT_FALSE(i.command.has_value());
    ASSERT_TRUE(i.tag.has_value()) << "a tag write records the WriteTag";
  }
  auto logs = PlatformLogs();
  ASSERT_EQ(logs.size(), cases.size());
  // The first log belongs to the first case, hence tag1 with params 5. It holds the id and params
  // of the request, not the definition sent to the driver.
  EXPECT_EQ(logs[0]["message"], kGreen);
  EXPECT_EQ(logs[0]["data"], Json({{"id", "tag1"}, {"params", 5}}));
  EXPECT_EQ(logs[0]["table"], Json({{"id", kCmdTable}}));
  EXPECT_FALSE(logs[0].contains("signatures"));
}

TEST_F(TagTest, FailuresAreRecordedWithTheirText) {
  struct Case {
    entity::WriteTag tag;
    std::string answer;  // the driver's, when it is asked
    int64_t code;
    std::string text;
    bool asked;
  };
  // The first two cases fail before the driver is reached, so their answer is empty and asked is
  // false. In the third the driver answers with code 500, which the caller sees as 130010030 with
  // the driver's own text.
  const std::vector<Case> cases = {
      {Tag("nope", 1), "", 130010043, "未找到数据点", false},
      {Tag("tag1", 1, kUnservedTable), "", 130010037, "未找到运行设备采集的驱动服务", false},
      {Tag("tag1", 1), R"({"code":500,"error":"写失败"})", 130010030, "写失败", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.answer.empty()) Script({c.answer});
    // The three counts are taken before the call because earlier cases have already added to them.
    size_t asked = Requests().size(), logs = PlatformLogs().size(), lines = Lines().size();
    auto r = driver_->WriteTag(ctx_, Who(), c.tag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Code(r.error()), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(Requests().size(), asked + (c.asked ? 1 : 0));
    // One line and one log are expected even when the driver was not asked: a refused write is
    // recorded just like one the driver rejected.
    auto all_lines = Lines();
    ASSERT_EQ(all_lines.size(), lines + 1);
    EXPECT_EQ(all_lines.back().status, "失败");
    EXPECT_EQ(all_lines.back().desc, c.text);
    auto all_logs = PlatformLogs();
    ASSERT_EQ(all_logs.size(), logs + 1);
    EXPECT_EQ(all_logs.back()["message"], Red(c.text));
  }
}

// A platform whose record queries all fail: a command reports it under 130010039, a tag write
// as a plain error of its own wording without a code.
class RecordQueryFailureTest : public CommandFixture {
 protected:
  static void SetUpTestSuite() {
    // The failure is set for the whole suite, so tests that need a working record query belong in
    // TagTest.
    StartCmdPlatform({{"failures",
                       {{{"method", "/core.TableDataService/QueryByTableId"},
                         {"status", false},
                         {"info", "查询失败"},
                         {"detail", "db down"}}}}});
  }
  static void TearDownTestSuite() { StopPlatform(); }
};

TEST_F(RecordQueryFailureTest, CommandHasACodeTagWriteHasNone) {
  auto cmd = driver_->Run(ctx_, Who(), Cmd("both"));
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(Code(cmd.error()), 130010039);
  EXPECT_NE(cmd.error().Text().find("查询失败"), std::string::npos) << cmd.error().Text();

  auto tag = driver_->WriteTag(ctx_, Who(), Tag("tag1", 1));
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Response(), nullptr) << "no code";
  // The prefix names the table and the record of the write; the platform's info text follows
  // somewhere after it, so that part is only searched for.
  EXPECT_TRUE(tag.error().Text().starts_with("查询表[t-cmd]数据[r1]错误, ")) << tag.error().Text();
  EXPECT_NE(tag.error().Text().find("查询失败"), std::string::npos);
  // Covers both calls above: neither the command nor the tag write may reach the driver once the
  // record query has failed.
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace bll::testing
