// Driver events through the real service on each database dialect: what driver-sim reports over
// gRPC is stored with its typed data and listed with its table and record from the platform; a
// report for a table the platform does not know is refused with 130020009 and starts no flow;
// time filters read local "YYYY-MM-DD hh:mm:ss" texts and refuse any other form; stored false,
// zero and empty data are answered; times of every four-digit year are kept (later report times
// take the arrival time), and flows start and end by far dates. Every answer is also checked
// against docs/openapi.yaml by the fixture.
#include <chrono>
#include <limits>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/util/timex.h"
#include "tests/e2e/local_time.h"
#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
constexpr char kFlowRun[] = "/engine.EngineService/Run";

class EventE2ETest : public RecordsFixture {
 protected:
  CallResult List(const Json& doc) { return Call("GET", "/driver/event" + QueryParam(doc.dump())); }
  // Reports `docs` as the driver `svc` and waits (bounded) until each report was answered. No
  // instance is stored for it: it opens every stream but the start stream, which the service
  // admits only for a stored instance.
  std::unique_ptr<testsupport::Process> Report(const std::string& svc, const std::vector<Json>& docs) {
    std::vector<std::string> args = {"--streams", "schema,run,writeTag,batchRun,debug"};
    for (const auto& d : docs) {
      args.push_back("--event");
      args.push_back(d.dump());
    }
    auto sim = StartDriverSim(svc, args);
    const std::string answered = "report " + svc + " Event ";
    auto count = [&] {
      size_t n = 0;
      const std::string out = sim->Output();
      for (size_t at = out.find(answered); at != std::string::npos; at = out.find(answered, at + 1)) {
        ++n;
      }
      return n;
    };
    for (int i = 0; i < 200 && count() < docs.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count(), docs.size()) << sim->Output();
    // Every report was stored.
    const std::string out = sim->Output();
    EXPECT_EQ(out.find("status=false"), std::string::npos) << out;
    EXPECT_EQ(out.find(answered + "error"), std::string::npos) << out;
    return sim;
  }
  // The listed events whose `event` is one of `kinds`, by event id.
  std::map<std::string, Json> ByKind(const Json& kinds) {
    std::map<std::string, Json> out;
    for (const auto& e : ListAtLeast({{"filter", {{"event", {{"$in", kinds}}}}}}, kinds.size())) {
      out[e.value("event", "")] = e;
    }
    return out;
  }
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
  EXPECT_EQ(pump["time"], UnixMillisRFC3339(ms));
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

// The event's data is the reported value itself: a stored false, zero or empty list or object is
// answered as such; only what was not stored (an empty text, null) is left out.
TEST_P(EventE2ETest, StoredFalseZeroAndEmptyDataAreAnswered) {
  const std::string u = Unique();
  struct Case {
    Json data;
    bool stored;
  } cases[] = {{false, true},          {0, true},          {0.0, true},       {true, true},
               {Json::array(), true}, {Json::object(), true}, {"", false}, {nullptr, false}};
  std::vector<Json> docs;
  Json kinds = Json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    kinds.push_back("data-" + std::to_string(i) + "-" + u);
    docs.push_back({{"table", kTablePump}, {"id", "pump-1"}, {"eventId", kinds.back()},
                    {"data", cases[i].data}});
  }
  auto sim = Report("svc-data-" + u, docs);
  auto listed = ByKind(kinds);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& item = listed[kinds[i]];
    SCOPED_TRACE(cases[i].data.dump() + " " + item.dump());
    ASSERT_EQ(item.contains("data"), cases[i].stored);
    if (cases[i].stored) EXPECT_EQ(item["data"], cases[i].data);
    // Read by id, the same.
    auto got = Call("GET", "/driver/event/" + item.value("id", ""));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json.contains("data"), cases[i].stored);
    if (cases[i].stored) EXPECT_EQ(got.json["data"], cases[i].data);
  }
}

// A report's time is kept for every four-digit year; a later one (or one whose count does not fit
// the service's time) is taken as a report without time: it gets its arrival time.
TEST_P(EventE2ETest, ReportTimesPastTheFourDigitYearsTakeTheirArrivalTime) {
  const std::string u = Unique();
  struct Case {
    int64_t ms;
    bool kept;
  } cases[] = {
      {32503679999000, true},    // 2999-12-31T23:59:59Z
      {253402128000000, true},   // 9999-12-30T00:00:00Z
      {253402300800000, false},  // 10000-01-01T00:00:00Z
      {9223372036854775, false},
      {std::numeric_limits<int64_t>::max(), false},
  };
  std::vector<Json> docs;
  Json kinds = Json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    kinds.push_back("time-" + std::to_string(i) + "-" + u);
    docs.push_back({{"table", kTablePump}, {"id", "pump-2"}, {"eventId", kinds.back()},
                    {"time", cases[i].ms}, {"data", 1}});
  }
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto sim = Report("svc-time-" + u, docs);
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
  auto listed = ByKind(kinds);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& item = listed[kinds[i]];
    SCOPED_TRACE(std::to_string(cases[i].ms) + " " + item.dump());
    if (cases[i].kept) {
      EXPECT_EQ(item["time"], UnixMillisRFC3339(cases[i].ms));
      continue;
    }
    auto at = util::ParseTimeText(item.value("time", ""));
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, after);
  }
}

// Event times of any four-digit year are stored, answered and filtered as written.
TEST_P(EventE2ETest, FarDatesAreStoredAndFilteredAsWritten) {
  const std::string kind = "far-" + Unique();
  const std::vector<std::string> times = {"1000-01-01 00:00:00", "2262-04-12 00:00:00",
                                          "2999-06-01 00:00:00", "9999-12-31 23:59:59"};
  for (const auto& t : times) {
    auto made = Call("POST", "/driver/event", {{"event", kind}, {"time", t}, {"data", 1}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto all = List({{"filter", {{"event", kind}}}, {"sort", {{"time", 1}}}});
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json.size(), times.size()) << all.body;
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(all.json[i]["time"], LocalRFC3339(times[i])) << all.body;
  }
  struct Case {
    Json range;
    size_t want;
  } cases[] = {
      {{{"$gte", "2999-01-01 00:00:00"}}, 2},
      {{{"$lt", "1000-01-02 00:00:00"}}, 1},
      {{{"$gt", "2262-04-11 23:47:16"}}, 3},
      {{{"$gte", "9999-12-31 23:59:59"}, {"$lte", "9999-12-31 23:59:59"}}, 1},
  };
  for (const auto& c : cases) {
    auto page = List({{"filter", {{"event", kind}, {"time", c.range}}}, {"withCount", true}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json.size(), c.want) << c.range.dump() << page.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, EventE2ETest, kAllDialects, DialectParamName);

// Event flows whose validity begins or ends in a far year: one that begins in 2999 is not started,
// one that ends in 2999 is started and left as it is in the platform's flow table.
constexpr char kLaterFlow[] = "flow-from-2999";
constexpr char kUntilFlow[] = "flow-until-2999";

class EventFlowDatesE2ETest : public EventE2ETest {
 protected:
  Json PlatformFixture() const override {
    Json f = DefaultPlatformFixture();
    Json later = f["flows"][0];
    later["id"] = kLaterFlow;
    later["startTime"] = "2999-01-01 00:00:00";
    Json until = f["flows"][0];
    until["id"] = kUntilFlow;
    until["endTime"] = "2999-12-31";
    // The later flow comes first: once the other one ran, both were decided.
    f["flows"] = {later, until};
    return f;
  }
  std::vector<std::string> RunFlows() const {
    std::vector<std::string> ids;
    for (const auto& run : PlatformCalls(kFlowRun)) {
      ids.push_back(run["request"].value("element", Json::object()).value("id", ""));
    }
    return ids;
  }
};

TEST_P(EventFlowDatesE2ETest, FlowsFollowTheirStartAndEndInFarYears) {
  const std::string u = Unique();
  auto sim = Report("svc-flow-" + u,
                    {{{"table", kTablePump}, {"id", "pump-1"}, {"eventId", kEventId}, {"data", u}}});
  std::vector<std::string> ran;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    ran = RunFlows();
    if (!ran.empty()) break;
  }
  EXPECT_EQ(ran, std::vector<std::string>{kUntilFlow}) << ServiceOutput();
  EXPECT_TRUE(PlatformCalls("/flow.FlowService/Update").empty()) << ServiceOutput();
}

INSTANTIATE_TEST_SUITE_P(SQLite, EventFlowDatesE2ETest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
