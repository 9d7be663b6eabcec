// The driver-event business object on SQLite, PostgreSQL and MariaDB with platform-sim as the
// platform and the test Redis: driver reports (their time, their data types, unknown tables,
// the flows they start), the enriched reads, the errors of those reads, and the bound on flow
// triggers.
#include "internal/bll/driver_event.h"

#include <regex>
#include <set>

#include "errors/codes.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"

namespace bll {
namespace {

using simtest::Json;
using store::Dialect;
using store::testing::CodeOf;
using namespace std::chrono_literals;

// Runs the driver-event object against a simulated platform and real stores, and checks both what
// is stored and what the platform was asked. EventWorld wires simulator, client, Redis, store and
// executor together and tears them down again. A report goes through Handler into the store, and
// its flow trigger then runs on the executor, so tests poll or stop the executor before judging
// the recorded calls. Tests of storing and reading run once per dialect, while those about
// platform failures, caching and trigger limits build their own SQLite worlds with special
// settings.
constexpr char kPump[] = "tbl-pump";
constexpr char kFan[] = "tbl-fan";

// Describes two tables with their records and one flow that watches the event "alarm" of the pump
// table. Nested two-element lists that start with a string become JSON objects, so the braces here
// decide between object and array.
Json PlatformFixture(const Json& extra = Json::object()) {
  Json pump_schema = {{"name", "泵"}, {"properties", {{"name", {{"type", "string"}}}}}};
  Json fixture = {
      {"tables",
       {{kPump,
         {{"schema", pump_schema},
          {"records",
           {{{"id", "r1"}, {"name", "pump-1"}, {"site", "north"}},
            {{"id", "r2"}, {"name", "pump-2"}, {"site", "south"}}}}}},
        {kFan, {{"schema", {{"name", "风机"}}}, {"records", {{{"id", "r3"}, {"name", "fan-1"}}}}}}}},
      {"flows",
       {{{"id", "flow-alarm"},
         {"name", "alarm"},
         {"type", flow::kTypeDriverEvent},
         {"publishFlow", {{{"id", "node-1"}}}},
         {"settings", {{"table", {{"id", kPump}}}, {"event", {{"id", "alarm"}}}}}}}}};
  // A merge patch joins objects key by key but replaces arrays whole. Passing "failures" therefore
  // leaves the tables and flows alone, while passing "flows" would replace the list.
  fixture.merge_patch(extra);
  return simtest::Fixture(fixture);
}

// A platform-sim, the clients over it, Redis and a store of one dialect.
class EventWorld {
 public:
  // Uses EXPECT and an early return because an ASSERT cannot return from a constructor. If the
  // client cannot be made, events stays null and ready() reports it.
  EventWorld(Dialect d, const Json& fixture, DriverEventSettings settings = {}) {
    // The same tag goes to the simulator and to the client's configuration, which ties this client
    // to this simulator and keeps worlds apart.
    tag_ = simtest::UniqueTag();
    sim_ = std::make_unique<simtest::PlatformSim>(fixture, tag_);
    auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag_));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return;
    std::tie(client_, client_cleanup_) = std::move(*made);
    auto redis = redisdb::NewRedisDB({"", {testsupport::RedisAddr()}, "", 0});
    EXPECT_TRUE(redis.has_value()) << redis.error().Text();
    std::tie(redis_, redis_cleanup_) = *redis;
    auto opened = store::NewDB(store::testing::SettingsFor(d));
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    db_cleanup_ = opened->cleanup;
    // A project of its own separates this world's rows and Redis keys from those of other tests on
    // the same servers.
    project = store::testing::UniqueProject();
    store = std::make_shared<model::DriverEvent>(db_);
    executor = std::make_shared<base::Executor>(2);
    // Works on the same store and executor objects that the world exposes, so tests can read raw
    // rows and wait for triggers behind its back.
    events = std::make_shared<DriverEvent>(
        store, redis_, client_, std::make_shared<apiclient::DataAquisitionClient>(client_),
        executor, settings);
  }
  // The events object and the executor stop first, because a trigger still running would use the
  // client, Redis or the store while they are being torn down. The null checks cover a world whose
  // constructor returned early.
  ~EventWorld() {
    if (events) events->Stop();
    if (executor) executor->Stop();
    if (db_) (void)db_->DropDB(ctx, project);
    if (db_cleanup_) db_cleanup_();
    // The keys carry the project as prefix and must go before redis_cleanup_ runs.
    for (const char* t : {kPump, kFan, "table"}) {
      if (redis_) (void)redis_->Del(ctx, {project + ":" + t});
    }
    if (redis_cleanup_) redis_cleanup_();
    if (client_cleanup_) client_cleanup_();
  }
  // To be asserted before a world is used, since a constructor that gave up leaves events and
  // store null.
  bool ready() const { return sim_->ready() && events != nullptr; }
  simtest::PlatformSim& sim() { return *sim_; }

  // The flow starts as the platform saw them, each with its body under "request".
  std::vector<Json> FlowRuns() { return sim_->CallsOf("/engine.EngineService/Run"); }

  // Reads the rows straight from the store, so they come without the names that the events object
  // adds. They are sorted by time, oldest first. A failed query marks the test as failed and
  // returns an empty list, so the caller can go on.
  std::vector<entity::DriverEvent> Stored() {
    auto list = store->Query(ctx, project, *store::QueryOption::Parse(R"({"sort":{"time":1}})"));
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    return list ? list->records : std::vector<entity::DriverEvent>{};
  }

  base::Context ctx = base::Context::Background();
  std::string project;
  std::shared_ptr<model::DriverEvent> store;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<DriverEvent> events;

 private:
  std::string tag_;
  // Members are destroyed in reverse order of declaration, so the simulator goes before events,
  // executor and store above it. That is why the destructor stops those users explicitly instead
  // of relying on member order.
  std::unique_ptr<simtest::PlatformSim> sim_;
  std::shared_ptr<apiclient::Client> client_;
  util::Cleanup client_cleanup_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  util::Cleanup redis_cleanup_;
  std::shared_ptr<store::DB> db_;
  std::function<void()> db_cleanup_;
};

// Leaving out ms builds a report without a time of its own.
flow::DriverEvent Report(std::string table, std::string record, std::string event, Json data,
                         std::optional<int64_t> ms = std::nullopt) {
  return flow::DriverEvent{std::move(table), std::move(record), std::move(event), ms,
                           std::move(data)};
}

class DriverEventTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // The world is built here and not in a constructor so that ASSERT can be used; a fatal failure
  // in SetUp skips the test body.
  void SetUp() override {
    world_ = std::make_unique<EventWorld>(GetParam(), PlatformFixture());
    ASSERT_TRUE(world_->ready());
  }
  errors::Status Handle(const flow::DriverEvent& r) {
    return world_->events->Handler(world_->ctx, world_->project, r);
  }
  std::unique_ptr<EventWorld> world_;
};

TEST_P(DriverEventTest, ReportsAreStoredAtTheirMillisecondsOrAtReceipt) {
  // The time is stored in whole seconds: 1714521600123 ms becomes 1714521600 s. Zero and negative
  // times count as no time and get the time of receipt. The record is not looked up on the
  // platform: r4 belongs to no table of the fixture, and its report is still stored.
  struct Case {
    const char* record;
    std::optional<int64_t> ms;
    std::optional<int64_t> want_seconds;  // none: the time of receipt
  } cases[] = {{"r1", 1714521600123, 1714521600},
               {"r2", std::nullopt, std::nullopt},
               {"r3", 0, std::nullopt},
               {"r4", -5000, std::nullopt}};
  // Rounded down to match the stored precision. A report received at 10.7 s is stored as 10 s and
  // would otherwise seem older than the start of the test.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& c : cases) {
    ASSERT_TRUE(Handle(Report(kPump, c.record, "alarm", 1, c.ms)).has_value()) << c.record;
  }
  auto after = std::chrono::system_clock::now();
  auto stored = world_->Stored();
  ASSERT_EQ(stored.size(), std::size(cases));
  std::set<std::string> ids;
  for (const auto& c : cases) {
    // Looked up by record because the receipt times of three rows may be equal, which leaves their
    // sorted order open.
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const auto& e) { return e.tableData == c.record; });
    ASSERT_NE(it, stored.end()) << c.record;
    ids.insert(it->id);
    EXPECT_EQ(it->table, kPump);
    EXPECT_EQ(it->event, "alarm");
    ASSERT_TRUE(it->time.has_value());
    if (c.want_seconds) {
      EXPECT_EQ(it->time->time_since_epoch(), std::chrono::seconds(*c.want_seconds)) << c.record;
    } else {
      EXPECT_GE(*it->time, before) << c.record;
      EXPECT_LE(*it->time, after) << c.record;
    }
  }
  // A set drops duplicates, so the full size proves that every report got its own id.
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_P(DriverEventTest, DataIsStoredByItsTypeAndReadBackAsIt) {
  // Data is stored as text next to a type name. Numbers are written with six decimals as float64,
  // so the integer 42 becomes "42.000000" and reads back equal to 42. An empty string is stored
  // like null, with neither text nor type.
  struct Case {
    Json data;
    std::optional<std::string> text, type;
    Json back;  // null: no data
  } cases[] = {
      {{{"temp", 81.5}, {"tags", {"a", "b"}}}, R"({"tags":["a","b"],"temp":81.5})", "object",
       {{"temp", 81.5}, {"tags", {"a", "b"}}}},
      {Json::array({1, "x"}), R"([1,"x"])", "array", Json::array({1, "x"})},
      {3.5, "3.500000", "float64", 3.5},
      {42, "42.000000", "float64", 42},
      {true, "true", "bool", true},
      {"on", "on", "string", "on"},
      {"", std::nullopt, std::nullopt, nullptr},
      {nullptr, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Handle(Report(kFan, "r3", "state", c.data)).has_value()) << c.data;
    auto stored = world_->Stored();
    ASSERT_FALSE(stored.empty());
    // The last row is this round's only because each round deletes its row at the end. Receipt
    // times within one second would not order several rows.
    const auto& e = stored.back();
    EXPECT_EQ(e.data, c.text) << c.data;
    EXPECT_EQ(e.dataType, c.type) << c.data;
    auto got = world_->events->Get(world_->ctx, world_->project, e.id);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->data, c.back) << c.data;
    if (c.back.is_number()) EXPECT_TRUE(got->data.is_number()) << c.data;
    ASSERT_TRUE(world_->events->Delete(world_->ctx, world_->project, e.id).has_value());
  }
}

TEST_P(DriverEventTest, AReportOfAnUnknownTableIsRefusedUnstoredAndStartsNoFlow) {
  auto refused = Handle(Report("tbl-unknown", "r1", "alarm", 1));
  ASSERT_FALSE(refused.has_value());
  // Unlike the single code in the parameter tests, CodeOf here gives a pair of the error code and
  // the HTTP status.
  EXPECT_EQ(CodeOf(refused.error()), std::make_pair(errors::kCodeEventTableRead, int64_t{400}));
  EXPECT_NE(refused.error().Text().find("工作表不存在"), std::string::npos)
      << refused.error().Text();

  // A known table's report afterwards starts its flow; the refused one left no trace.
  ASSERT_TRUE(Handle(Report(kPump, "r1", "alarm", 1)).has_value());
  // The trigger runs on the executor after Handler has returned, so its call has to be waited for.
  ASSERT_TRUE(simtest::Eventually([&] { return !world_->FlowRuns().empty(); }));
  EXPECT_EQ(world_->FlowRuns().size(), 1u);
  for (const auto& call : world_->sim().Calls()) {
    // The schema read is how the table is found to be unknown, so it has to name it. No other call
    // may.
    if (call["method"] == "/core.TableSchemaService/Get") continue;
    EXPECT_EQ(call["request"].dump().find("tbl-unknown"), std::string::npos) << call.dump();
  }
  auto stored = world_->Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].table, kPump);
}

TEST_P(DriverEventTest, AStoredReportStartsItsFlowWithTheReportAsSent) {
  // Another event of the watched table starts nothing; the watched one starts the flow with the
  // report's own record, time and data.
  ASSERT_TRUE(Handle(Report(kPump, "r1", "cleared", 0)).has_value());
  ASSERT_TRUE(Handle(Report(kPump, "r2", "alarm", Json{{"temp", 90}}, 1714521600000)).has_value());
  // Stopping also makes the missing run for "cleared" certain; polling could only show that it had
  // not happened yet.
  world_->executor->Stop();  // every trigger has run
  auto runs = world_->FlowRuns();
  ASSERT_EQ(runs.size(), 1u);
  const Json& run = runs[0]["request"];
  EXPECT_EQ(run["element"]["id"], "flow-alarm");
  EXPECT_EQ(run["element"]["type"], "driverEvent");
  EXPECT_EQ(run["variables"]["#project"], world_->project);
  // The flow's variables sit under its own id, and the report's data sits under the id of the
  // event, here "alarm". The _tableName entry holds the table's id, not its display name.
  const Json& vars = run["variables"]["flow-alarm"];
  EXPECT_EQ(vars["#$tableData"], (Json{{"id", "r2"}, {"_tableName", kPump}}));
  EXPECT_EQ(vars["time"], util::FormatDateTime(util::SystemTime(std::chrono::seconds(1714521600))));
  EXPECT_EQ(vars["alarm"], (Json{{"temp", 90}}));
}

TEST_P(DriverEventTest, ListedEventsCarryIdOnlyTablesAndRecordNamesGetCarriesEverything) {
  // Chosen to include a record that occurs twice, a second table, and r9, which the platform does
  // not know.
  struct Seed {
    const char* table;
    const char* record;
  } seeds[] = {{kPump, "r1"}, {kPump, "r2"}, {kPump, "r1"}, {kFan, "r3"}, {kPump, "r9"}};
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(seeds); ++i) {
    entity::DriverEventSchema form;
    form.event = "alarm";
    form.table = Json{{"id", seeds[i].table}};
    form.tableData = Json{{"id", seeds[i].record}};
    // The index becomes the last digit of the seconds, so sorting by time returns the events in
    // the order of creation. This works for up to ten seeds.
    form.time = "2024-05-01 08:00:0" + std::to_string(i);
    ASSERT_TRUE(world_->events->Create(world_->ctx, world_->project, &form).has_value());
    ids.push_back(form.id);
  }
  auto page = world_->events->Query(world_->ctx, world_->project,
                                    *store::QueryOption::Parse(R"({"sort":{"time":1},"withCount":true})"));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->count, 5);
  ASSERT_EQ(page->items.size(), 5u);
  // The list adds just the name: "site" is left out, and the unknown r9 keeps its bare id instead
  // of failing the page.
  const Json want_data[] = {{{"id", "r1"}, {"name", "pump-1"}},
                            {{"id", "r2"}, {"name", "pump-2"}},
                            {{"id", "r1"}, {"name", "pump-1"}},
                            {{"id", "r3"}, {"name", "fan-1"}},
                            {{"id", "r9"}}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(page->items[i].id, ids[i]);
    EXPECT_EQ(page->items[i].table, (Json{{"id", seeds[i].table}})) << i;
    EXPECT_EQ(page->items[i].tableData, want_data[i]) << i;
  }
  // One schema read and one record query per table of the page, each record asked for once.
  auto queries = world_->sim().CallsOf("/core.TableDataService/QueryByTableId");
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& q : queries) {
    // The ids must arrive without duplicates and in this order, since JSON arrays compare element
    // by element. For the pump, r1, r2, r1 and r9 shrink to r1, r2 and r9.
    Json in = q["request"]["query"]["filter"]["id"]["$in"];
    EXPECT_EQ(in, q["request"].dump().find(kPump) != std::string::npos
                      ? Json::array({"r1", "r2", "r9"})
                      : Json::array({"r3"}))
        << q.dump();
  }
  // Counted before the Get below, which may read more. The total also covers the five creates, so
  // they asked for no schema beyond these two.
  EXPECT_EQ(world_->sim().CallsOf("/core.TableSchemaService/Get").size(), 2u);

  auto got = world_->events->Get(world_->ctx, world_->project, ids[0]);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->table["name"], "泵");
  EXPECT_EQ(got->table["id"], kPump);
  EXPECT_TRUE(got->table.contains("properties"));
  // In contrast to the list, the whole record comes back, "site" included.
  EXPECT_EQ(got->tableData, (Json{{"id", "r1"}, {"name", "pump-1"}, {"site", "north"}}));
}

TEST_P(DriverEventTest, CreateAnswersTheStoredIdAndChecksTheRecordId) {
  entity::DriverEventSchema form;
  form.event = "alarm";
  form.tableData = Json{{"id", "r1"}};
  form.time = "2024-05-01 08:00:00";
  ASSERT_TRUE(world_->events->Create(world_->ctx, world_->project, &form).has_value());
  // With no id in the form, Create makes one of 24 hexadecimal digits and writes it back into the
  // form.
  EXPECT_TRUE(std::regex_match(form.id, std::regex("[0-9a-f]{24}"))) << form.id;
  EXPECT_EQ(world_->events->Get(world_->ctx, world_->project, form.id)->id, form.id);

  // An id set beforehand is kept as it is.
  form.id = "mine";
  ASSERT_TRUE(world_->events->Create(world_->ctx, world_->project, &form).has_value());
  EXPECT_EQ(form.id, "mine");

  // The record id has to be a text. The form still carries the id "mine", which is already stored,
  // yet the error is about the record.
  form.tableData = Json{{"id", 7}};
  auto bad = world_->events->Create(world_->ctx, world_->project, &form);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CodeOf(bad.error()).first, errors::kCodeEventRecordNoId);
}

// Runs every TEST_P above once per dialect; the label function names the runs. A new dialect is
// added to this list.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverEventTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         store::testing::DialectLabel);

// Failures of the platform; the store's dialect plays no part in them.
TEST(DriverEventPlatformTest, FailedEnrichingReadsEndTheReadWithTheirCodes) {
  // Lists fetch records with QueryByTableId and single reads with Get, so each needs its own
  // failing method. Both report the same record code.
  struct Case {
    const char* method;
    bool list;  // Query, else Get
    int64_t code;
  } cases[] = {
      {"/core.TableSchemaService/Get", true, errors::kCodeEventTableSchema},
      {"/core.TableDataService/QueryByTableId", true, errors::kCodeEventRecordData},
      {"/core.TableSchemaService/Get", false, errors::kCodeEventTableSchema},
      {"/core.TableDataService/Get", false, errors::kCodeEventRecordData},
  };
  for (const auto& c : cases) {
    Json failures = {{{"method", c.method}, {"status", false}, {"info", "平台故障"}}};
    // The failures are part of the fixture, so each case needs a new world.
    EventWorld world(Dialect::kSQLite, PlatformFixture({{"failures", failures}}));
    ASSERT_TRUE(world.ready());
    entity::DriverEventSchema form;
    form.event = "alarm";
    form.table = Json{{"id", kPump}};
    form.tableData = Json{{"id", "r1"}};
    // Succeeds even while schema reads fail, so the failure appears only in the read under test.
    ASSERT_TRUE(world.events->Create(world.ctx, world.project, &form).has_value());
    errors::Error err;
    if (c.list) {
      auto page = world.events->Query(world.ctx, world.project, {});
      ASSERT_FALSE(page.has_value()) << c.method;
      err = page.error();
    } else {
      auto got = world.events->Get(world.ctx, world.project, form.id);
      ASSERT_FALSE(got.has_value()) << c.method;
      err = got.error();
    }
    EXPECT_EQ(CodeOf(err), std::make_pair(c.code, int64_t{400})) << c.method;
    EXPECT_NE(err.Text().find("平台故障"), std::string::npos) << err.Text();
  }
}

TEST(DriverEventPlatformTest, ConfirmedTablesAreRememberedUnknownOnesNever) {
  // With 60 s the first report reads the schema and the next two rely on it, giving 1 read. With 0
  // ms nothing is remembered and three reports make 3 reads.
  struct Case {
    std::chrono::milliseconds ttl;
    size_t known_reads;  // schema reads for three reports of a known table
  } cases[] = {{60s, 1}, {0ms, 3}};
  for (const auto& c : cases) {
    EventWorld world(Dialect::kSQLite, PlatformFixture(),
                     DriverEventSettings{.SchemaCacheTTL = c.ttl});
    ASSERT_TRUE(world.ready());
    for (const char* record : {"r1", "r2", "r1"}) {
      auto s = world.events->Handler(world.ctx, world.project, Report(kPump, record, "x", 1));
      ASSERT_TRUE(s.has_value()) << s.error().Text();
    }
    // Both refusals have to ask the platform whatever the lifetime is, so a refused table is
    // looked up again at its next report.
    for (int i = 0; i < 2; ++i) {
      auto s = world.events->Handler(world.ctx, world.project, Report("tbl-gone", "r1", "x", 1));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(CodeOf(s.error()).first, errors::kCodeEventTableRead);
    }
    size_t known = 0, unknown = 0;
    for (const auto& call : world.sim().CallsOf("/core.TableSchemaService/Get")) {
      (call["request"]["id"] == kPump ? known : unknown) += 1;
    }
    EXPECT_EQ(known, c.known_reads) << c.ttl.count();
    EXPECT_EQ(unknown, 2u) << c.ttl.count();
    EXPECT_EQ(world.Stored().size(), 3u);
  }
}

TEST(DriverEventPlatformTest, AFlowTriggerEndsAtItsDeadlineWhateverThePlatformDoes) {
  // The flow list answers after 8 s; the trigger may take 300 ms.
  Json failures = {{{"method", "/flow.FlowService/Query"}, {"delayMs", 8000}}};
  EventWorld world(Dialect::kSQLite, PlatformFixture({{"failures", failures}}),
                   DriverEventSettings{.FlowTimeout = 300ms});
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(
      world.events->Handler(world.ctx, world.project, Report(kPump, "r1", "alarm", 1)).has_value());
  // The row is already there while the flow list is still being held back, so storing does not
  // wait for the trigger.
  ASSERT_EQ(world.Stored().size(), 1u);
  // Waits until the trigger is really inside the slow call; otherwise the time measured below
  // could miss it.
  ASSERT_TRUE(simtest::Eventually(
      [&] { return !world.sim().CallsOf("/flow.FlowService/Query").empty(); }));
  // Stopping the executor waits for the trigger, which gave up at its deadline long before the
  // platform would have answered.
  auto start = std::chrono::steady_clock::now();
  world.executor->Stop();
  // The limit of 5 s lies well above the deadline of 300 ms and well below the 8 s delay, so a
  // slow machine does not blur the result.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(world.FlowRuns().empty());
}

TEST(DriverEventPlatformTest, TriggersBeyondTheBoundAreSkippedButTheReportsStored) {
  // One slow trigger holds the only slot; the next report is stored without a trigger.
  Json failures = {{{"method", "/flow.FlowService/Query"}, {"delayMs", 1500}}};
  // The timeout of 10 s is longer than the delay of 1.5 s, so the first trigger finishes and does
  // not free its slot by giving up.
  EventWorld world(Dialect::kSQLite, PlatformFixture({{"failures", failures}}),
                   DriverEventSettings{.FlowTimeout = 10s, .MaxPendingFlows = 1});
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(
      world.events->Handler(world.ctx, world.project, Report(kPump, "r1", "alarm", 1)).has_value());
  // Arrives while the first trigger is still held by the delay. Its event is watched too, so only
  // the limit can keep it from starting a flow.
  ASSERT_TRUE(
      world.events->Handler(world.ctx, world.project, Report(kPump, "r2", "alarm", 2)).has_value());
  EXPECT_EQ(world.Stored().size(), 2u);
  ASSERT_TRUE(simtest::Eventually([&] { return !world.FlowRuns().empty(); }));
  // Once the executor has stopped, no late trigger can add a call, so the counts below are final.
  world.executor->Stop();
  auto runs = world.FlowRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["request"]["variables"]["flow-alarm"]["#$tableData"]["id"], "r1");
  // The second report's trigger never ran: it would have asked for the flows as well.
  EXPECT_EQ(world.sim().CallsOf("/flow.FlowService/Query").size(), 1u);
}

}  // namespace
}  // namespace bll
