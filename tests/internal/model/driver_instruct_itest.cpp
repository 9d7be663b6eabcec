// The instruct and instruct-log stores on SQLite, PostgreSQL and MariaDB: generated ids and
// times, partial and whole writes, the queries' forced `id` projection and their time filter,
// and the relations between instructs and serial numbers.
#include <regex>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/model/driver_instruct.h"
#include "internal/model/driver_instruct_log.h"
#include "service/util/timex.h"
#include "tests/internal/model/local_time.h"
#include "tests/service/store/store_fixture.h"

namespace model {
namespace {

using nlohmann::json;
using store::Dialect;
using store::testing::CodeOf;
using Code = std::pair<int64_t, int64_t>;

// Both stores work on the same database handle and project, so a test can relate instructs to log
// lines. Each test has a project of its own and can use fixed ids such as "i1".
class DriverInstructStoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto opened = store::NewDB(store::testing::SettingsFor(GetParam()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    close_ = opened->cleanup;
    project_ = store::testing::UniqueProject();
    instructs_ = std::make_unique<DriverInstruct>(db_, nullptr, nullptr);
    logs_ = std::make_unique<DriverInstructLog>(db_, nullptr);
  }
  // Runs even when SetUp stopped early, so either member may still be empty. Dropping the project
  // needs the open connection and therefore comes before close_.
  void TearDown() override {
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (close_) close_();
  }

  // The copy takes whatever Create writes into the record, such as a generated id or time; tests
  // that need those values call Create themselves.
  void PutInstruct(entity::DriverInstruct r) {
    auto st = instructs_->Create(ctx_, project_, &r);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void PutLine(entity::DriverInstructLog r) {
    auto st = logs_->Create(ctx_, project_, &r);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // A text that cannot be parsed fails the test and yields an empty query, since a function with a
  // return value cannot use ASSERT.
  static store::QueryOption Doc(const json& doc) {
    auto q = store::QueryOption::FromJSON(doc);
    EXPECT_TRUE(q.has_value()) << doc.dump();
    return q.value_or(store::QueryOption{});
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::DB> db_;
  std::function<void()> close_;
  std::string project_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

TEST_P(DriverInstructStoreTest, CreateRefusesNothingAndFillsIdAndTime) {
  auto none = instructs_->Create(ctx_, project_, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), Code(errors::kCodeInstructEmpty, 400));
  EXPECT_EQ(none.error().Text(), "数据为空");
  auto no_line = logs_->Create(ctx_, project_, nullptr);
  ASSERT_FALSE(no_line.has_value());
  EXPECT_EQ(CodeOf(no_line.error()), Code(errors::kCodeInstructLogEmpty, 400));
  // Relations are written through the log store, but a null relation has its own code and text.
  auto no_relation = logs_->CreateInstructLogRelation(ctx_, project_, nullptr);
  ASSERT_FALSE(no_relation.has_value());
  EXPECT_EQ(CodeOf(no_relation.error()), Code(errors::kCodeInstructRelationEmpty, 400));
  EXPECT_EQ(no_relation.error().Text(), "关系数据为空");

  // Rounded down to whole seconds so that a stored time without fractions still compares as not
  // earlier. With now at 10:00:05.7 and 10:00:05 stored, the unrounded value would fail the check.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Neither id nor time is given, so Create has to supply both.
  entity::DriverInstruct fresh{.user = "u1", .tableData = R"(["a"])"};
  ASSERT_TRUE(instructs_->Create(ctx_, project_, &fresh).has_value());
  EXPECT_TRUE(std::regex_match(fresh.id, std::regex("[0-9a-f]{24}"))) << fresh.id;
  // Given values are kept: the id is not replaced by a generated one, and the time comes back
  // unchanged below.
  entity::DriverInstruct given{.id = "given", .user = "u2", .time = Local("2024-05-01 08:30:00")};
  ASSERT_TRUE(instructs_->Create(ctx_, project_, &given).has_value());
  EXPECT_EQ(given.id, "given");

  auto back = instructs_->Get(ctx_, project_, fresh.id);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->user, "u1");
  EXPECT_EQ(back->tableData, R"(["a"])");
  ASSERT_TRUE(back->time.has_value());  // the required time column was filled
  EXPECT_GE(*back->time, before);
  back = instructs_->Get(ctx_, project_, "given");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->time, Local("2024-05-01 08:30:00"));

  // Log lines follow the same rule as instructs: a missing id and a missing time are filled in on
  // creation.
  entity::DriverInstructLog line{.type = "驱动", .serialNo = "s1", .status = "成功"};
  ASSERT_TRUE(logs_->Create(ctx_, project_, &line).has_value());
  EXPECT_TRUE(std::regex_match(line.id, std::regex("[0-9a-f]{24}"))) << line.id;
  auto line_back = logs_->Get(ctx_, project_, line.id);
  ASSERT_TRUE(line_back.has_value());
  EXPECT_EQ(line_back->serialNo, "s1");
  EXPECT_TRUE(line_back->time.has_value());

  // The relation joins an instruct's id to a serial number, here the one carried by the log line
  // above.
  entity::DriverInstructRelation rel{.instructid = fresh.id, .serialNo = "s1"};
  ASSERT_TRUE(logs_->CreateInstructLogRelation(ctx_, project_, &rel).has_value());
  EXPECT_TRUE(std::regex_match(rel.id, std::regex("[0-9a-f]{24}"))) << rel.id;
}

// Contrasts the two writes: Update leaves absent fields alone, while Replace clears them.
TEST_P(DriverInstructStoreTest, UpdateWritesPresentFieldsReplaceWritesAll) {
  PutInstruct({.id = "i1",
               .user = "u1",
               .table = "t1",
               .tableData = R"(["a"])",
               .command = R"({"name":"open"})",
               .time = Local("2024-05-01 08:00:00")});
  // The change holds an id of its own, which must neither rename the row nor create another one.
  auto n = instructs_->Update(ctx_, project_, "i1", {.id = "ignored", .tag = R"({"id":"x"})"});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto back = instructs_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tag, R"({"id":"x"})");
  EXPECT_EQ(back->command, R"({"name":"open"})");  // untouched
  // The change had an empty user. Update takes an empty plain string as not given, so "u1" stays.
  EXPECT_EQ(back->user, "u1");
  EXPECT_EQ(instructs_->Get(ctx_, project_, "ignored")->id, "");  // the given id wins

  // The same kind of partly filled record now clears what it lacks: table becomes empty, command
  // and tableData become null. It carries a time because that column is required.
  n = instructs_->Replace(ctx_, project_, "i1",
                          {.user = "u2", .time = Local("2024-05-02 08:00:00")});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  back = instructs_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->user, "u2");
  EXPECT_EQ(back->table, "");
  EXPECT_FALSE(back->command.has_value());  // every column written, absent ones cleared
  EXPECT_FALSE(back->tableData.has_value());

  // Replace of an unknown id inserts it; Delete removes it and is no error the second time.
  PutLine({.id = "l1", .type = "驱动", .serialNo = "s1", .status = "开始"});
  // No row l2 exists yet, so this Replace acts as an insert under the id argument.
  ASSERT_TRUE(logs_
                  ->Replace(ctx_, project_, "l2",
                            {.type = "驱动",
                             .serialNo = "s2",
                             .status = "结束",
                             .time = Local("2024-05-01 09:00:00")})
                  .has_value());
  // Only desc is given; the status written by PutLine has to survive.
  ASSERT_TRUE(logs_->Update(ctx_, project_, "l1", {.desc = "进行中"}).has_value());
  EXPECT_EQ(logs_->Get(ctx_, project_, "l1")->desc, "进行中");
  EXPECT_EQ(logs_->Get(ctx_, project_, "l1")->status, "开始");
  EXPECT_EQ(logs_->Get(ctx_, project_, "l2")->serialNo, "s2");
  // The first round removes the rows and the second finds nothing, and both must succeed.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(instructs_->Delete(ctx_, project_, "i1").has_value());
    EXPECT_TRUE(logs_->Delete(ctx_, project_, "l2").has_value());
  }
  // Get reports a missing row as a record with an empty id and not as an error. Line l1 was not
  // deleted and is still found.
  EXPECT_EQ(instructs_->Get(ctx_, project_, "i1")->id, "");
  EXPECT_EQ(logs_->Get(ctx_, project_, "l2")->id, "");
  EXPECT_EQ(logs_->Get(ctx_, project_, "l1")->id, "l1");
}

// A column that was not selected reads as an empty string or an absent optional, so a caller
// cannot tell it from an empty stored value without knowing the projection.
TEST_P(DriverInstructStoreTest, QueriesAlwaysSelectIdAndOnlyWhatIsAsked) {
  PutInstruct({.id = "i1", .user = "u1", .table = "t1", .tableData = R"(["a"])"});
  PutLine({.id = "l1", .type = "驱动", .serialNo = "s1", .status = "开始", .desc = "d"});

  std::vector<entity::DriverInstruct> found;
  ASSERT_TRUE(instructs_->Query(ctx_, project_, Doc(json::object()), &found).has_value());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "i1");
  // The row does hold "u1", table data and a time; they are missing here because an empty query
  // selects the id alone.
  EXPECT_EQ(found[0].user, "");
  EXPECT_FALSE(found[0].tableData.has_value());
  EXPECT_FALSE(found[0].time.has_value());

  // The vector still holds the row of the first query. A size of 1 afterwards shows that Query
  // replaces the content and does not append to it.
  ASSERT_TRUE(
      instructs_->Query(ctx_, project_, Doc({{"project", {{"user", 1}}}}), &found).has_value());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "i1");
  EXPECT_EQ(found[0].user, "u1");
  EXPECT_EQ(found[0].table, "");

  std::vector<entity::DriverInstructLog> lines;
  ASSERT_TRUE(logs_->Query(ctx_, project_, Doc(json::object()), &lines).has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, "l1");
  EXPECT_EQ(lines[0].status, "");
  // Projecting status alone brings the id with it but leaves desc empty, although "d" is stored.
  ASSERT_TRUE(logs_->Query(ctx_, project_, Doc({{"project", {{"status", 1}}}}), &lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "开始");
  EXPECT_EQ(lines[0].desc, "");

  // Relations are read as the caller asks: no projection selects every column.
  entity::DriverInstructRelation rel{.id = "r1", .instructid = "i1", .serialNo = "s1"};
  ASSERT_TRUE(logs_->CreateInstructLogRelation(ctx_, project_, &rel).has_value());
  std::vector<entity::DriverInstructRelation> relations;
  // This query has a filter and no projection, yet both columns are filled. The same document
  // shape on instructs or log lines would give the id only.
  auto n =
      logs_->QueryRelations(ctx_, project_, Doc({{"filter", {{"instructid", "i1"}}}}), &relations);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].serialNo, "s1");
  EXPECT_EQ(relations[0].instructid, "i1");
}

TEST_P(DriverInstructStoreTest, TimeFilterReadsLocalDateTimeTexts) {
  // Four moments around one day: the second before it begins, its first second, its last second
  // and the start of the next day. Both stores get the same rows, so both must give the same
  // answer.
  for (const auto& [id, at] :
       std::vector<std::pair<std::string, const char*>>{{"before", "2024-04-30 23:59:59"},
                                                        {"first", "2024-05-01 00:00:00"},
                                                        {"late", "2024-05-01 23:59:59"},
                                                        {"next", "2024-05-02 00:00:00"}}) {
    PutInstruct({.id = id, .user = "u", .time = Local(at)});
    PutLine({.id = id, .type = "驱动", .serialNo = "s", .status = "ok", .time = Local(at)});
  }
  // The range is half open: $gte takes in midnight of May 1 and $lt leaves out midnight of May 2,
  // so "first" and "late" remain. Sorting by time fixes the order that the comparison of ids
  // relies on.
  const json day = {
      {"filter", {{"time", {{"$gte", "2024-05-01 00:00:00"}, {"$lt", "2024-05-02 00:00:00"}}}}},
      {"sort", {{"time", 1}}}};
  std::vector<entity::DriverInstruct> found;
  auto n = instructs_->Query(ctx_, project_, Doc(day), &found);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  std::vector<std::string> ids;
  for (const auto& r : found) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "late"}));
  std::vector<entity::DriverInstructLog> lines;
  n = logs_->Query(ctx_, project_, Doc(day), &lines);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ids.clear();
  for (const auto& r : lines) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "late"}));

  // Only "YYYY-MM-DD hh:mm:ss" reads; relative words, dates alone and zones do not.
  for (const char* bad : {"2024-05-01", "2024-05-01T00:00:00", "2024-05-01 00:00:00Z",
                          "2024-13-01 00:00:00", "今天", ""}) {
    SCOPED_TRACE(bad);
    const json doc = {{"filter", {{"time", {{"$gte", bad}}}}}};
    auto refused = instructs_->Query(ctx_, project_, Doc(doc), &found);
    ASSERT_FALSE(refused.has_value());
    // A bad time is the caller's mistake and gets status 400 with a code of its own; the message
    // repeats the text that could not be read.
    EXPECT_EQ(CodeOf(refused.error()), Code(errors::kCodeInstructTimeFilter, 400));
    EXPECT_NE(refused.error().Text().find(bad), std::string::npos) << refused.error().Text();
    // The log store applies the same rule but reports it under a different code.
    auto refused_log = logs_->Query(ctx_, project_, Doc(doc), &lines);
    ASSERT_FALSE(refused_log.has_value());
    EXPECT_EQ(CodeOf(refused_log.error()), Code(errors::kCodeInstructLogTimeFilter, 400));
  }
}

// Runs each of the four tests on the three dialects, 12 in all.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstructStoreTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace model
