// Command-log reports of drivers stored through the instruct-log business object (report times,
// the switch that turns storing off), and how the instruct list query fares when a platform
// look-up fails.
#include <limits>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/internal/bll/driver_instruct_fixture.h"

namespace bll {
namespace {

using instructtest::Json;
using instructtest::StoreFixture;
using std::chrono::system_clock;
using store::testing::CodeOf;

// Built on the plain store fixture with a null platform client: storing and reading log lines here
// needs no platform.
class DriverInstructLogHandlerTest : public StoreFixture {
 protected:
  // Names each field the tests compare, since fields outside the projection are not answered. A
  // failed query is recorded as a test failure and gives an empty list, so the caller can go on.
  std::vector<entity::DriverInstructLogSchema> LinesOf(const std::string& serial) {
    auto q = store::QueryOption::FromJSON(
        {{"filter", {{"serialNo", serial}}},
         {"project", {{"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}}}});
    auto page = logs_->Query(ctx_, project_, *q);
    EXPECT_TRUE(page.has_value()) << page.error().Text();
    return page ? page->items : std::vector<entity::DriverInstructLogSchema>{};
  }
};

TEST_P(DriverInstructLogHandlerTest, ReportTimeIsMillisecondsWhenPositiveElseNow) {
  const int64_t ms = 1714523400123;  // 2024-05-01T00:30:00.123Z
  // Integer division drops the .123, so 1714523400123 ms is expected as 1714523400 s, which is
  // 00:30:00Z. Formatting goes through the same utility as the answer, so the time zone offset
  // agrees.
  const std::string at_ms =
      util::FormatRFC3339(util::SystemTime(std::chrono::seconds(ms / 1000)));
  struct Case {
    const char* serial;
    std::optional<int64_t> time;
    const std::string* exact;  // nullptr: the time of the report
  };
  // Zero, negative and absent times count as not given. The largest int64 is positive but too far
  // ahead to be written with a four-digit year, so it falls back to the current time as well.
  const std::vector<Case> cases = {
      {"s-ms", ms, &at_ms},
      {"s-zero", 0, nullptr},
      {"s-negative", -1000, nullptr},
      {"s-absent", std::nullopt, nullptr},
      {"s-beyond-year-9999", std::numeric_limits<int64_t>::max(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // Rounded down because stored times hold whole seconds: a report made at 12.7 s is stored as
    // 12 s and would otherwise seem older than the moment before it.
    const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    entity::Log report{.serialNo = c.serial, .status = "执行中", .time = c.time, .desc = "第一步"};
    auto st = logs_->Handler(ctx_, project_, report);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const auto after = system_clock::now();

    auto lines = LinesOf(c.serial);
    ASSERT_EQ(lines.size(), 1u);
    // The report carries no type; the handler fills it in.
    EXPECT_EQ(lines[0].type, "驱动");
    EXPECT_EQ(lines[0].status, "执行中");
    EXPECT_EQ(lines[0].desc, "第一步");
    if (c.exact) {
      EXPECT_EQ(lines[0].time, *c.exact);
    } else {
      // The exact time is unknown here, so it only has to lie between the moments taken before and
      // after the call.
      auto t = util::ParseTimeText(lines[0].time);
      ASSERT_TRUE(t.has_value()) << lines[0].time;
      EXPECT_GE(*t, before);
      EXPECT_LE(*t, after);
    }
  }
}

TEST_P(DriverInstructLogHandlerTest, ClosedInstructRecordsStoreNothingAndSucceed) {
  // Rebuilds only the stores and business objects. Database and project stay the same, so both
  // halves of the test look at the same data.
  Build(nullptr, {.CloseDriverInstruct = true});
  entity::Log report{.serialNo = "s-closed", .status = "完成", .time = 1714523400000};
  auto st = logs_->Handler(ctx_, project_, report);
  // A switched-off store still answers success, so the reporting side sees no difference.
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(LinesOf("s-closed").empty());

  // The same report with the switch off is stored.
  Build(nullptr, {});
  // Storing the identical report now shows that the switch, and not the report itself, kept the
  // list empty before.
  ASSERT_TRUE(logs_->Handler(ctx_, project_, report).has_value());
  EXPECT_EQ(LinesOf("s-closed").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstructLogHandlerTest,
                         ::testing::Values(store::Dialect::kSQLite, store::Dialect::kPostgres,
                                           store::Dialect::kMySQL),
                         store::testing::DialectLabel);

// A failed user look-up fails the list query; a failed record look-up only leaves the records
// as ids (the table is still enriched).
class DriverInstructPlatformFailureTest : public StoreFixture {};

TEST_P(DriverInstructPlatformFailureTest, UserLookupFailsTheQueryRecordLookupDegrades) {
  // The patch adds a "failures" entry to the default tables and users, so just this one method
  // fails and the other look-ups still work.
  auto users_down = instructtest::StartPlatform(
      {{"failures",
        {{{"method", "/core.UserService/Query"}, {"status", false}, {"info", "用户服务不可用"}}}}});
  ASSERT_TRUE(users_down->client);
  Build(users_down->client, {});
  Put("i1", "u1", "t1", {"a"}, "2024-05-01 08:00:00");
  auto q =
      store::QueryOption::FromJSON({{"project", {{"user", 1}, {"table", 1}, {"tableData", 1}}}});
  auto failed = instructs_->Query(ctx_, project_, *q);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), (std::pair<int64_t, int64_t>(errors::kCodeInstructUsers, 400)));
  // The platform's own text has to survive inside the error, next to the code.
  EXPECT_NE(failed.error().Text().find("用户服务不可用"), std::string::npos)
      << failed.error().Text();

  auto records_down = instructtest::StartPlatform({{"failures",
                                                    {{{"method", "/core.TableDataService/Query"},
                                                      {"status", false},
                                                      {"info", "记录服务不可用"}}}}});
  ASSERT_TRUE(records_down->client);
  // Swaps in the client of the second simulator. The instruct stored above is still in the
  // database, so the same query can be run again without another Put.
  Build(records_down->client, {});
  auto page = instructs_->Query(ctx_, project_, *q);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].table, records_down->Schema("t1"));
  // The query succeeds although the records could not be fetched: the stored id stays, without
  // name or pressure.
  EXPECT_EQ(page->items[0].tableData, (std::vector<Json>{{{"id", "a"}}}));
  EXPECT_EQ(page->items[0].user, (Json{{"id", "u1"}, {"name", "张三"}}));
}

// One database is enough, since what varies in this test is the platform's answer and not the
// store.
INSTANTIATE_TEST_SUITE_P(SQLite, DriverInstructPlatformFailureTest,
                         ::testing::Values(store::Dialect::kSQLite), store::testing::DialectLabel);

}  // namespace
}  // namespace bll
