// Driver events through the real service on each database dialect: what driver-sim reports over
// gRPC is stored with its typed data and listed with its table and record from the platform; a
// report for a table the platform does not know is refused with 130020009 and starts no flow;
// time filters read local "YYYY-MM-DD hh:mm:ss" texts and refuse any other form. Every answer is
// also checked against docs/openapi.yaml by the fixture.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/timex.h"
#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
constexpr char kFlowRun[] = "/engine.EngineService/Run";

class EventE2ETest : public RecordsFixture {
 protected:
  CallResult List(const Json& doc) { return Call("GET", "/driver/event" + QueryParam(doc.dump())); }
  // The listed events of `doc`, polled (bounded) until `n` are there: reports travel on their own.
  Json ListAtLeast(const Json& doc, size_t n) {
    auto page = List(doc);
    for (int i = 0; i < 100 && page.status == 200 && page.json.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      page = List(doc);
    }
    EXPECT_EQ(page.status, 200) << page.body;
    return page.json;
  }
};

TEST_P(EventE2ETest, DriverReportsAreStoredTypedEnrichedAndStartTheirFlow) {
  const std::string u = Unique();
  const std::string svc = "svc-ev-" + u;
  const int64_t ms = 1714523400123;  // 2024-05-01 00:30:00.123 UTC
  const Json object = {{"temp", 91.5}, {"unit", "℃"}, {"zones", {1, 2}}};
  Json timed = {{"table", kTablePump}, {"id", "pump-1"},   {"eventId", kEventId},
                {"time", ms},          {"data", object}};
  Json untimed = {{"table", kTableFan}, {"id", "fan-1"}, {"eventId", "state-" + u}, {"data", 7}};
  Json unknown = {{"table", "tbl-missing-" + u}, {"id", "x-1"}, {"eventId", kEventId}, {"data", 1}};
  const size_t flows_before = PlatformCalls(kFlowRun).size();
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // No instance is stored for this sim: it opens every stream but the start stream, which the
  // service admits only for a stored instance.
  auto sim =
      StartDriverSim(svc, {"--streams", "schema,run,writeTag,batchRun,debug", "--event",
                           timed.dump(), "--event", untimed.dump(), "--event", unknown.dump()});
  // Each report is answered once stored (or refused).
  ASSERT_TRUE(sim->WaitForOutput("code=130020009", std::chrono::seconds(20))) << sim->Output();

  const Json doc = {{"filter", {{"$or", {{{"event", kEventId}, {"tableData", "pump-1"}},
                                          {{"event", "state-" + u}}}}}},
                    {"sort", {{"time", 1}}},
                    {"withCount", true}};
  Json listed = ListAtLeast(doc, 2);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // The timed report keeps its time to the second; the other takes its arrival time.
  const auto& pump = listed[0];
  EXPECT_EQ(pump["event"], kEventId);
  EXPECT_EQ(pump["table"], (Json{{"id", kTablePump}}));
  EXPECT_EQ(pump["tableData"], (Json{{"id", "pump-1"}, {"name", "1号泵"}}));
  EXPECT_EQ(pump["data"], object);
  EXPECT_EQ(pump["time"], util::FormatRFC3339(std::chrono::system_clock::time_point(
                              std::chrono::seconds(ms / 1000))));
  const auto& fan = listed[1];
  EXPECT_EQ(fan["tableData"], (Json{{"id", "fan-1"}, {"name", "1号风机"}}));
  EXPECT_TRUE(fan["data"].is_number()) << fan.dump();
  EXPECT_EQ(fan["data"], 7);
  auto at = util::ParseTimeText(fan["time"].get<std::string>());
  ASSERT_TRUE(at.has_value()) << fan.dump();
  EXPECT_GE(*at, before);

  // Read by id: the whole table schema and the whole record.
  auto got = Call("GET", "/driver/event/" + pump["id"].get<std::string>());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["table"]["id"], kTablePump);
  EXPECT_EQ(got.json["table"]["name"], "水泵");
  EXPECT_EQ(got.json["tableData"]["name"], "1号泵");
  EXPECT_EQ(got.json["data"], object);

  // One flow run, for the watched event of the pump table; nothing about the unknown table.
  std::vector<Json> runs;
  for (int i = 0; i < 100; ++i) {
    runs = PlatformCalls(kFlowRun);
    if (runs.size() > flows_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(runs.size(), flows_before + 1);
  EXPECT_NE(runs.back().dump().find("pump-1"), std::string::npos) << runs.back().dump();
  for (const auto& run : runs) {
    EXPECT_EQ(run.dump().find("tbl-missing-" + u), std::string::npos) << run.dump();
  }
  auto none = List({{"filter", {{"table", "tbl-missing-" + u}}}, {"withCount", true}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Header("count"), "0");
}

TEST_P(EventE2ETest, TimeFiltersReadLocalDateTimeTexts) {
  const std::string kind = "tf-" + Unique();
  for (const char* t : {"2024-04-30 23:59:59", "2024-05-01 00:00:00", "2024-05-01 00:00:01"}) {
    auto made = Call("POST", "/driver/event", {{"event", kind}, {"time", t}, {"data", 1}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  struct Case {
    Json range;
    size_t want;
  } cases[] = {
      {{{"$gte", "2024-05-01 00:00:00"}}, 2},
      {{{"$gt", "2024-05-01 00:00:00"}}, 1},
      {{{"$lt", "2024-05-01 00:00:00"}}, 1},
      {{{"$gte", "2024-04-30 23:59:59"}, {"$lte", "2024-05-01 00:00:00"}}, 2},
  };
  for (const auto& c : cases) {
    auto page = List({{"filter", {{"event", kind}, {"time", c.range}}}, {"withCount", true}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json.size(), c.want) << c.range.dump();
    EXPECT_EQ(page.Header("count"), std::to_string(c.want)) << c.range.dump();
  }
  for (const char* bad : {"2024-05-01", "昨天", "2024-05-01T00:00:00Z"}) {
    auto refused = List({{"filter", {{"event", kind}, {"time", {{"$gte", bad}}}}}});
    ASSERT_EQ(refused.status, 400) << refused.body;
    const std::string message = refused.json.value("message", "");
    EXPECT_NE(message.find("时间范围字段格式错误"), std::string::npos) << refused.body;
    EXPECT_NE(message.find(bad), std::string::npos) << refused.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, EventE2ETest, kAllDialects, DialectParamName);

}  // namespace
}  // namespace e2e
