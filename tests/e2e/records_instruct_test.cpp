// Instructs and instruct logs through the real service on each database dialect: an instruct
// read by id carries its whole table, first record and user; a listed page is enriched with one
// platform look-up per kind; lists without projection answer ids only; time filters read local
// "YYYY-MM-DD hh:mm:ss" texts; a driver's command-log report becomes a log line; and far-year
// times are kept. Every answer is also checked against docs/openapi.yaml by the fixture.
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/timex.h"
#include "tests/e2e/local_time.h"
#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

// Sorting makes the comparison independent of the order in the answer. An item without "id" adds
// an empty string, so it shows up as a mismatch in the caller's expectation instead of being
// skipped.
std::vector<std::string> SortedIds(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.value("id", ""));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Helpers for one instruct or log line at a time. The tests share a service with other records, so
// they narrow their lists by ids or by a serial number made from Unique().
class InstructE2ETest : public RecordsFixture {
 protected:
  // A status other than 200 is recorded as a failure but does not stop the test; an answer object
  // without "InsertedID" then gives an empty id.
  std::string Create(const std::string& base, const Json& body) {
    auto r = Call("POST", base, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("InsertedID", "");
  }
  // Unlike Create, this checks no status, because the time filter test also sends queries that
  // must be refused.
  CallResult List(const std::string& base, const Json& doc) {
    return Call("GET", base + QueryParam(doc.dump()));
  }
  // User, table and record are sent as bare ids, so names, phone or schema seen in an answer must
  // have been added by the service. "tableData" is an array holding one object.
  Json Instruct(const std::string& id, const std::string& user, const std::string& table,
                const std::string& record, const std::string& time) {
    Json body = {{"user", {{"id", user}}},
                 {"table", {{"id", table}}},
                 {"tableData", {{{"id", record}}}},
                 {"command", {{"name", "start"}, {"params", {{"speed", 10}}}}},
                 {"time", time}};
    // Leaving the key out, rather than sending an empty text, is what makes the service generate
    // the id.
    if (!id.empty()) body["id"] = id;
    return body;
  }
  // The table schema and user as platform-sim answers them.
  static Json Schema(const std::string& table) {
    Json s = DefaultPlatformFixture()["tables"][table]["schema"];
    s["id"] = table;
    return s;
  }
  static Json User(const std::string& id) {
    // The list is copied into a local so that it outlives the loop even when the fixture is a
    // temporary.
    const Json users = DefaultPlatformFixture()["users"];
    for (const auto& u : users) {
      if (u["id"] == id) return u;
    }
    // Becomes JSON null, so a comparison against an id the fixture lacks fails visibly.
    return nullptr;
  }
};

TEST_P(InstructE2ETest, ReadByIdAndListAreEnrichedFromThePlatform) {
  const std::string u = Unique();
  // Two instructs share the pump table but have different users and records, and the third uses
  // the fan table. The call counts below follow from this: two users, two tables, three records.
  const std::string a = Create(
      "/driver/instruct", Instruct("a-" + u, kUserId, kTablePump, "pump-1", "2024-05-01 08:00:01"));
  const std::string b = Create("/driver/instruct", Instruct("b-" + u, kOtherUserId, kTablePump,
                                                            "pump-2", "2024-05-01 08:00:02"));
  const std::string c =
      Create("/driver/instruct", Instruct("", kUserId, kTableFan, "fan-1", "2024-05-01 08:00:03"));
  EXPECT_EQ(a, "a-" + u);
  EXPECT_TRUE(std::regex_match(c, std::regex("[0-9a-f]{24}"))) << c;

  auto got = Call("GET", "/driver/instruct/" + a);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["table"], Schema(kTablePump));
  EXPECT_EQ(got.json["tableData"][0], (Json{{"id", "pump-1"}, {"name", "1号泵"}}));
  EXPECT_EQ(got.json["user"], User(kUserId));  // whole, phone included
  EXPECT_EQ(got.json["command"]["name"], "start");
  EXPECT_FALSE(got.json.contains("logs"));

  // The reads above also called the platform, so only calls recorded after this point are counted
  // for the page.
  const size_t before = PlatformCalls().size();
  auto page = List("/driver/instruct",
                   {{"filter", {{"id", {{"$in", {a, b, c}}}}}},
                    {"project", {{"user", 1}, {"table", 1}, {"tableData", 1}, {"time", 1}}},
                    {"sort", {{"time", 1}}},
                    {"withCount", true}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("count"), "3");
  ASSERT_EQ(page.json.size(), 3u);
  std::map<std::string, int> calls;
  auto all = PlatformCalls();
  for (size_t i = before; i < all.size(); ++i) ++calls[all[i]["method"].get<std::string>()];
  // Both users fit in one query, while schema and records are asked once per table: pump and fan
  // make 2, not 3 for the three instructs. A method that was never called reads as 0, because the
  // map creates its entry on access.
  EXPECT_EQ(calls["/core.UserService/Query"], 1);
  EXPECT_EQ(calls["/core.TableSchemaService/Get"], 2);
  EXPECT_EQ(calls["/core.TableDataService/Query"], 2);
  EXPECT_EQ(calls["/core.UserService/Get"] + calls["/core.TableDataService/Get"], 0);

  const std::vector<std::string> pumps = {"pump-1", "pump-2"};
  // Records are fetched per table for the whole page, so both pump instructs answer pump-1 and
  // pump-2, although each was created with only one of them.
  EXPECT_EQ(SortedIds(page.json[0]["tableData"]), pumps);
  EXPECT_EQ(SortedIds(page.json[1]["tableData"]), pumps);
  EXPECT_EQ(SortedIds(page.json[2]["tableData"]), std::vector<std::string>{"fan-1"});
  // In a list the user is cut down to id and name; the read by id above returned it whole.
  EXPECT_EQ(page.json[0]["user"], (Json{{"id", kUserId}, {"name", kUserName}}));
  EXPECT_EQ(page.json[1]["user"]["id"], kOtherUserId);
  EXPECT_EQ(page.json[2]["table"], Schema(kTableFan));
}

TEST_P(InstructE2ETest, ListWithoutProjectionAnswersIdsAndANullTable) {
  const std::string id = Create("/driver/instruct",
                                Instruct("", kUserId, kTablePump, "pump-1", "2024-05-01 08:00:00"));
  auto page = List("/driver/instruct", {{"filter", {{"id", id}}}});
  ASSERT_EQ(page.status, 200) << page.body;
  // The equality is exact, so any further key in the item would fail it.
  EXPECT_EQ(page.json, (Json::array({{{"id", id}, {"table", nullptr}}})));
}

TEST_P(InstructE2ETest, TimeFiltersReadLocalDateTimeTexts) {
  const std::string u = Unique();
  Create("/driver/instruct",
         Instruct("old-" + u, kUserId, kTablePump, "pump-1", "2024-04-30 23:59:59"));
  Create("/driver/instruct",
         Instruct("new-" + u, kUserId, kTablePump, "pump-1", "2024-05-01 00:00:00"));
  // The two times are one second apart around local midnight. The later one equals the bound and
  // must be kept, since $gte includes it.
  auto page = List("/driver/instruct", {{"filter",
                                         {{"id", {{"$in", {"old-" + u, "new-" + u}}}},
                                          {"time", {{"$gte", "2024-05-01 00:00:00"}}}}}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(SortedIds(page.json), std::vector<std::string>{"new-" + u});

  struct Case {
    const char* base;
    int64_t code;
  };
  for (const auto& c :
       {Case{"/driver/instruct", 130040017}, Case{"/driver/instructLog", 130050009}}) {
    SCOPED_TRACE(c.base);
    // A date without a time of day is refused, not read as midnight. Each collection has its own
    // code, and the message must quote the text it could not read.
    auto refused = List(c.base, {{"filter", {{"time", {{"$gte", "2024-05-01"}}}}}});
    ASSERT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json["code"], c.code);
    EXPECT_NE(refused.json["message"].get<std::string>().find("2024-05-01"), std::string::npos)
        << refused.body;
  }
}

TEST_P(InstructE2ETest, DriverCommandLogBecomesALogLine) {
  const std::string u = Unique();
  const std::string serial = "sn-" + u;
  const int64_t ms = 1714523400123;
  Json timed = {{"serialNo", serial}, {"status", "成功"}, {"time", ms}, {"desc", "完成"}};
  Json untimed = {{"serialNo", serial}, {"status", "开始"}, {"time", 0}, {"desc", ""}};
  // Floored to whole seconds so that a stored time without a fraction still passes: a report
  // arriving at 10:00:05.8 and kept as 10:00:05 would otherwise lie before a start of 10:00:05.7.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // No instance is stored for this sim: every stream but the start stream, which the service
  // admits only for a stored instance.
  auto sim = StartDriverSim("svc-log-" + u,
                            {"--streams", "schema,run,writeTag,batchRun,debug", "--command-log",
                             timed.dump(), "--command-log", untimed.dump()});
  ASSERT_TRUE(sim->WaitForOutput("CommandLog status=true", std::chrono::seconds(20)))
      << sim->Output();
  // Ascending time puts the 2024 report first and the one stamped on arrival second, whichever was
  // stored first.
  const Json lines = {
      {"filter", {{"serialNo", serial}}},
      {"project", {{"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}}},
      {"sort", {{"time", 1}}}};
  auto page = List("/driver/instructLog", lines);
  // The two reports travel independently: wait (bounded) until both are stored.
  for (int i = 0; i < 100 && page.status == 200 && page.json.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    page = List("/driver/instructLog", lines);
  }
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.json.size(), 2u) << page.body;
  const auto& first = page.json[0];
  // Neither report carries a type; the service sets it.
  EXPECT_EQ(first["type"], "驱动");
  EXPECT_EQ(first["status"], "成功");
  EXPECT_EQ(first["desc"], "完成");
  EXPECT_EQ(first["time"], UnixMillisRFC3339(ms));
  const auto& second = page.json[1];
  EXPECT_EQ(second["status"], "开始");
  auto at = util::ParseTimeText(second["time"].get<std::string>());
  ASSERT_TRUE(at.has_value()) << second.dump();
  EXPECT_GE(*at, before);  // a report without time takes the time it arrived
}

// Instruct and log-line times of far years, written through the API or reported by a driver, are
// stored, answered and filtered as written.
TEST_P(InstructE2ETest, FarDatesAreKept) {
  const std::string u = Unique();
  const std::string serial = "sn-far-" + u;
  const std::string far = "2999-06-01 00:00:00";
  const std::string instruct = Create(
      "/driver/instruct", Instruct("far-" + u, kUserId, kTablePump, "pump-1", far));
  auto got = Call("GET", "/driver/instruct/" + instruct);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["time"], LocalRFC3339(far));
  // Signed 64-bit nanoseconds since 1970 end on 2262-04-11, so this bound and the stored time both
  // lie beyond that range.
  auto after = List("/driver/instruct", {{"filter", {{"id", instruct},
                                                     {"time", {{"$gt", "2262-04-12 00:00:00"}}}}}});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(SortedIds(after.json), std::vector<std::string>{instruct});

  Create("/driver/instructLog", {{"type", "驱动"}, {"serialNo", serial}, {"status", "开始"},
                                 {"time", "9999-12-31 23:59:59"}});
  const int64_t ms = 32503679999000;  // 2999-12-31T23:59:59Z
  auto sim = StartDriverSim(
      "svc-far-" + u, {"--streams", "schema,run,writeTag,batchRun,debug", "--command-log",
                       Json{{"serialNo", serial}, {"status", "成功"}, {"time", ms}}.dump()});
  // Only one report is sent here, so the test lists once after this output instead of polling.
  ASSERT_TRUE(sim->WaitForOutput("CommandLog status=true", std::chrono::seconds(20)))
      << sim->Output();
  const Json lines = {{"filter", {{"serialNo", serial}, {"time", {{"$gte", "2999-01-01 00:00:00"}}}}},
                      {"project", {{"status", 1}, {"time", 1}}},
                      {"sort", {{"time", 1}}}};
  auto page = List("/driver/instructLog", lines);
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_EQ(page.json.size(), 2u) << page.body;
  EXPECT_EQ(page.json[0]["status"], "成功");
  // The driver's time is an absolute instant in milliseconds, while the API's text is local time,
  // hence the two different conversions in these expectations.
  EXPECT_EQ(page.json[0]["time"], UnixMillisRFC3339(ms));
  EXPECT_EQ(page.json[1]["status"], "开始");
  EXPECT_EQ(page.json[1]["time"], LocalRFC3339("9999-12-31 23:59:59"));
}

// Runs each test above once per dialect; a TEST_P without an instantiation would not run at all.
INSTANTIATE_TEST_SUITE_P(Dialects, InstructE2ETest, kAllDialects, DialectParamName);

}  // namespace
}  // namespace e2e
