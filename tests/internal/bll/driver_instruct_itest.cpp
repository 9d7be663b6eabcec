// The instruct business objects on SQLite, PostgreSQL and MariaDB with platform-sim as the
// platform: the enriched list query (users, tables, records, log lines) and what it asks the
// platform, the enriched read by id and its failure codes, the time filter, and deletion.
#include <regex>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/internal/bll/driver_instruct_fixture.h"

namespace bll {
namespace {

using instructtest::InstructFixture;
using instructtest::Json;
using instructtest::platform;
using store::testing::CodeOf;
using Code = std::pair<int64_t, int64_t>;

// Adds nothing to the fixture but a suite name to instantiate. Each test works in a project of its
// own, so ids such as "i1" repeat from test to test without clashing; the simulator is shared by
// the suite, so its call log keeps growing.
class DriverInstructTest : public InstructFixture {};

// Sorted, because the tests do not depend on the order in which records come back. An absent list
// and an empty one both give an empty vector, so a comparison through this helper cannot tell them
// apart.
std::vector<std::string> IdsOf(const std::optional<std::vector<Json>>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records.value_or(std::vector<Json>{})) ids.push_back(r.value("id", ""));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Create takes a pointer because it writes the id back into the form: an empty id is replaced by a
// generated one, a given id is kept.
TEST_P(DriverInstructTest, CreateAnswersTheStoredId) {
  entity::DriverInstructSchema form{.user = {{"id", "u1"}},
                                    .table = {{"id", "t1"}},
                                    .tableData = std::vector<Json>{{{"id", "a"}}}};
  ASSERT_TRUE(instructs_->Create(ctx_, project_, &form).has_value());
  // regex_match must cover the whole text, so this asks for exactly 24 lowercase hex digits and
  // nothing around them.
  EXPECT_TRUE(std::regex_match(form.id, std::regex("[0-9a-f]{24}"))) << form.id;
  entity::DriverInstructSchema given{.id = "mine", .time = "2024-05-01 08:00:00"};
  ASSERT_TRUE(instructs_->Create(ctx_, project_, &given).has_value());
  EXPECT_EQ(given.id, "mine");

  entity::DriverInstructLogSchema line{.type = "驱动", .serialNo = "s", .status = "ok"};
  ASSERT_TRUE(logs_->Create(ctx_, project_, &line).has_value());
  EXPECT_TRUE(std::regex_match(line.id, std::regex("[0-9a-f]{24}"))) << line.id;
  // Reading back by the id found in the form shows that it is the id the line was stored under,
  // not merely a well-formed one.
  auto back = logs_->Get(ctx_, project_, line.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->serialNo, "s");
}

// A page of instructs on two tables, plus one on a table the platform does not know: one user
// look-up for the page, one schema look-up per table, one record look-up per known table.
TEST_P(DriverInstructTest, QueryEnrichesThePageWithOneLookupPerKind) {
  Put("i1", "u1", "t1", {"a"}, "2024-05-01 08:00:01");
  Put("i2", "u2", "t1", {"b"}, "2024-05-01 08:00:02");
  Put("i3", "u1", "t2", {"c"}, "2024-05-01 08:00:03");
  Put("i4", "ghost-user", "ghost", {"g"}, "2024-05-01 08:00:04");
  // The log already holds calls of earlier tests, so only entries from this index on are counted.
  // It is taken after the Puts, which leaves out anything creation might ask the platform.
  auto before = platform->sim->Calls().size();
  auto page = List({{"project", {{"user", 1}, {"table", 1}, {"tableData", 1}}},
                    {"sort", {{"time", 1}}},
                    {"withCount", true}});
  ASSERT_EQ(page.items.size(), 4u);
  EXPECT_EQ(page.count, 4);

  std::map<std::string, int> calls;
  auto all = platform->sim->Calls();
  for (size_t i = before; i < all.size(); ++i) ++calls[all[i]["method"].get<std::string>()];
  EXPECT_EQ(calls["/core.UserService/Query"], 1);
  // One look-up each for t1, t2 and ghost, although four instructs are listed: i1 and i2 share t1.
  EXPECT_EQ(calls["/core.TableSchemaService/Get"], 3);
  // Only t1 and t2 are asked for records. The schema look-up of ghost finds nothing, so its
  // records are not queried.
  EXPECT_EQ(calls["/core.TableDataService/Query"], 2);
  // Methods that were not called read as 0 from the map, so a zero sum means that neither by-id
  // form was used.
  EXPECT_EQ(calls["/core.TableDataService/Get"] + calls["/core.UserService/Get"], 0);

  const auto& i1 = page.items[0];
  EXPECT_EQ(i1.id, "i1");
  EXPECT_EQ(i1.user, (Json{{"id", "u1"}, {"name", "张三"}}));  // only id and name
  EXPECT_EQ(i1.table, platform->Schema("t1"));
  // Both instructs on t1 carry every record the page addresses in t1.
  EXPECT_EQ(IdsOf(i1.tableData), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(IdsOf(page.items[1].tableData), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.items[1].user, (Json{{"id", "u2"}, {"name", "李四"}}));
  // Records are shared per table, not across the page: i3 gets c alone, without a and b of t1.
  EXPECT_EQ(IdsOf(page.items[2].tableData), (std::vector<std::string>{"c"}));
  EXPECT_EQ(page.items[2].table, platform->Schema("t2"));
  // The unknown table and user leave id-only objects.
  const auto& i4 = page.items[3];
  EXPECT_EQ(i4.table, (Json{{"id", "ghost"}}));
  EXPECT_EQ(i4.tableData, (std::vector<Json>{{{"id", "g"}}}));
  EXPECT_EQ(i4.user, (Json{{"id", "ghost-user"}}));
}

// Two attempts of one instruct: the lines of the first serial number, then those of the second,
// each group in time order, whatever the order of the times across groups.
TEST_P(DriverInstructTest, QueryListsLogLinesPerAttemptInTimeOrder) {
  Put("i1", "u1", "", {}, "2024-05-01 08:00:00");
  Put("i2", "u1", "", {}, "2024-05-01 08:00:01");  // never attempted
  // The order of these two relations decides the order of the groups. Lines of s-first at 10:00:03
  // therefore precede those of s-second at 10:00:01.
  Relate("i1", "s-first");
  Relate("i1", "s-second");
  // Lines are stored out of time order and with the serial numbers interleaved, so plain insertion
  // order would not give the expected list.
  Line("l4", "s-first", "2024-05-01 10:00:04");
  Line("l1", "s-second", "2024-05-01 10:00:01");
  Line("l3", "s-first", "2024-05-01 10:00:03");
  Line("l2", "s-second", "2024-05-01 10:00:02");
  // No instruct is related to s-other. Its time is the earliest of all, so a leak would show up
  // among the lines of i1.
  Line("lx", "s-other", "2024-05-01 10:00:00");

  auto page = List({{"sort", {{"time", 1}}}});
  ASSERT_EQ(page.items.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& l : page.items[0].logs) lines.push_back(l.id + "/" + l.serialNo);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"l3/s-first", "l4/s-first", "l1/s-second", "l2/s-second"}));
  ASSERT_EQ(page.items[0].logs.size(), 4u);
  // Times go in as local text and come back as RFC 3339. Building the expected value with the same
  // parser and formatter keeps the test independent of the machine's time zone.
  EXPECT_EQ(page.items[0].logs[0].time,
            util::FormatRFC3339(*util::ParseTimeText("2024-05-01 10:00:03")));
  EXPECT_EQ(page.items[0].logs[0].type, "驱动");
  EXPECT_TRUE(page.items[1].logs.empty());

  // Without projection an instruct answers only its id and its log lines (`table` is always
  // written, null here).
  for (const auto& item : page.items) {
    const auto answer = item.ToJSON();
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    std::vector<std::string> want = {"id", "table"};
    if (!item.logs.empty()) want.push_back("logs");
    // Vectors compare in sequence, so this also fixes the order of the keys: id, table, then logs
    // when there are any.
    EXPECT_EQ(keys, want) << answer.dump();
    EXPECT_TRUE(answer["table"].is_null());
  }
}

TEST_P(DriverInstructTest, QueryTimeFilterSelectsLocalRangeAndRefusesOtherTexts) {
  Put("old", "u1", "", {}, "2024-04-30 23:59:59");
  // Lies exactly on the bound and one second after "old", so the filter must include its limit and
  // read it as local time.
  Put("new", "u1", "", {}, "2024-05-01 00:00:00");
  auto page = List({{"filter", {{"time", {{"$gte", "2024-05-01 00:00:00"}}}}}});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, "new");

  for (const char* bad : {"2024-05-01", "本周", "2024/05/01 00:00:00"}) {
    SCOPED_TRACE(bad);
    auto q = store::QueryOption::FromJSON({{"filter", {{"time", {{"$lt", bad}}}}}});
    // Parsing the query accepts these texts; the refusal comes from the business object, which is
    // why the code checked is its own.
    ASSERT_TRUE(q.has_value());
    auto refused = instructs_->Query(ctx_, project_, *q);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(CodeOf(refused.error()), Code(errors::kCodeInstructQueryTimeFilter, 400));
  }
}

// Unlike the list query, which cuts the user to id and name and looks up the records of a whole
// page, the read by id passes on the whole user but looks up only the first record.
TEST_P(DriverInstructTest, GetEnrichesTableFirstRecordAndUserWhole) {
  Put("i1", "u1", "t1", {"a", "b"}, "2024-05-01 08:00:00");
  Relate("i1", "s1");
  Line("l1", "s1", "2024-05-01 08:00:01");
  auto got = instructs_->Get(ctx_, project_, "i1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->table, platform->Schema("t1"));
  ASSERT_TRUE(got->tableData.has_value());
  ASSERT_EQ(got->tableData->size(), 2u);
  EXPECT_EQ((*got->tableData)[0], platform->Record("t1", "a"));  // the whole record
  EXPECT_EQ((*got->tableData)[1], (Json{{"id", "b"}}));          // not looked up
  EXPECT_EQ(got->user, platform->User("u1"));                    // the whole user
  // A related line exists, yet the read by id does not attach it; only the list query does.
  EXPECT_TRUE(got->logs.empty());

  auto missing = instructs_->Get(ctx_, project_, "nope");
  // An unknown id is not an error: the call succeeds with an empty instruct, so callers have to
  // check the id to learn whether anything was found.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->id, "");
  EXPECT_TRUE(missing->table.is_null());
}

// Where the list query falls back to id-only objects for unknown tables and users, the read by id
// fails, with a code that tells which look-up went wrong. Each case spoils one reference and keeps
// the others resolvable where it can.
TEST_P(DriverInstructTest, GetFailsWithTheCodeOfTheLookupThatFailed) {
  struct Case {
    const char* what;
    const char* user;
    const char* table;
    std::vector<std::string> records;
    int64_t code;
    const char* message;  // nullptr: the platform's text
  };
  const std::vector<Case> cases = {
      {"unknown table", "u1", "ghost", {"a"}, errors::kCodeInstructTableSchema, nullptr},
      {"unknown record", "u1", "t1", {"zz"}, errors::kCodeInstructRecordData, nullptr},
      {"records without table",
       "u1",
       "",
       {"a"},
       errors::kCodeInstructNoTable,
       "查询驱动日志所属表记录的表为空"},
      {"unknown user", "ghost-user", "t1", {"a"}, errors::kCodeInstructUsers, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::string("x-") + c.what;
    // Turns "unknown table" into the id "x-unknown-table". The cases share one project, so each
    // needs an id of its own.
    std::replace(id.begin(), id.end(), ' ', '-');
    Put(id, c.user, c.table, c.records, "2024-05-01 08:00:00");
    auto got = instructs_->Get(ctx_, project_, id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), Code(c.code, 400));
    if (c.message) {
      EXPECT_EQ(got.error().Response()->Message, c.message);
    }
  }
}

TEST_P(DriverInstructTest, DeletingAnInstructLeavesItsLogLines) {
  Put("i1", "u1", "", {}, "2024-05-01 08:00:00");
  Relate("i1", "s1");
  Line("l1", "s1", "2024-05-01 08:00:01");
  ASSERT_TRUE(instructs_->Delete(ctx_, project_, "i1").has_value());
  // Dereferenced without a check because a deleted instruct reads like an unknown one: success
  // with an empty id.
  EXPECT_EQ(instructs_->Get(ctx_, project_, "i1")->id, "");
  // Only serialNo and status are projected, yet the id is expected below: it is answered without
  // being asked for.
  auto q = store::QueryOption::FromJSON(
      {{"filter", {{"serialNo", "s1"}}}, {"project", {{"serialNo", 1}, {"status", 1}}}});
  auto lines = logs_->Query(ctx_, project_, *q);
  ASSERT_TRUE(lines.has_value()) << lines.error().Text();
  ASSERT_EQ(lines->items.size(), 1u);
  EXPECT_EQ(lines->items[0].id, "l1");
  EXPECT_EQ(lines->items[0].status, "ok");
  EXPECT_EQ(logs_->Get(ctx_, project_, "l1")->serialNo, "s1");
}

// Runs the seven tests once per database, 21 runs in all, against the one simulator of the suite.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstructTest,
                         ::testing::Values(store::Dialect::kSQLite, store::Dialect::kPostgres,
                                           store::Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace bll
