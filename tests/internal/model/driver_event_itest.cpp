// The driver-event store on SQLite, PostgreSQL and MariaDB: ids, the round trip of a record, the
// time filter of lists and its error, and the indexes of the common lists on fresh tables and on
// tables made before them.
#include "internal/model/driver_event.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "errors/codes.h"
#include "tests/internal/model/local_time.h"
#include "tests/service/store/store_fixture.h"

namespace model {
namespace {

using store::Dialect;
using store::testing::CodeOf;

// Runs the driver-event store against three databases, once per dialect for each test. The fixture
// opens the store over the shared db_, tests write records through it, and Ids turns a JSON query
// into the ids it returns, so filters can be checked by result order. OurIndexes goes around the
// store and asks the database's own catalog which of the names below exist. This list is kept in
// alphabetical order because OurIndexes returns its findings sorted and the two are compared
// directly.
const std::vector<std::string> kOurIndexes = {"drvx_event_time", "drvx_tabledata_time",
                                              "drvx_time"};

class DriverEventStoreTest : public store::testing::StoreTest {
 protected:
  // The base SetUp has to run first, because the store is built over db_.
  void SetUp() override {
    StoreTest::SetUp();
    events_ = std::make_unique<DriverEvent>(db_);
  }

  // Only the event, time and record vary between tests; the other fields are fixed so that reads
  // can be compared with known values.
  entity::DriverEvent Event(std::string event, const char* time, std::string record = "r1") {
    return entity::DriverEvent{.event = std::move(event),
                               .table = "t1",
                               .tableData = std::move(record),
                               .data = "1.500000",
                               .dataType = "float64",
                               .time = Local(time)};
  }

  // Returns ids in the order the query yields them, so callers can check sorting as well as
  // filtering. A failed query is recorded as a test failure and gives an empty list.
  std::vector<std::string> Ids(const std::string& query) {
    auto q = store::QueryOption::Parse(query);
    EXPECT_TRUE(q.has_value());
    auto list = events_->Query(ctx_, project_, *q);
    EXPECT_TRUE(list.has_value()) << query << ": " << (list ? "" : list.error().Text());
    std::vector<std::string> ids;
    if (list) {
      for (const auto& e : list->records) ids.push_back(e.id);
    }
    return ids;
  }

  // The names of the indexes the database holds for the project's event table; ours are matched
  // by their declared name within the name the database uses.
  std::vector<std::string> OurIndexes() {
    store::Sql sql;
    // Each database lists its indexes in a different catalog. PostgreSQL and MariaDB hold the
    // project as a schema, so those queries filter on it.
    switch (GetParam()) {
      case Dialect::kSQLite:
        sql.text = "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                   "'driver_event'";
        break;
      case Dialect::kPostgres:
        // indexname has PostgreSQL's internal type "name"; the cast makes it ordinary text.
        sql.text = "SELECT CAST(indexname AS text) FROM pg_indexes WHERE tablename = "
                   "'driver_event' AND schemaname = " + sql.Bind(project_);
        break;
      case Dialect::kMySQL:
        // The statistics view has one row per indexed column, so DISTINCT keeps a multi-column
        // index from being counted twice.
        sql.text = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                   "table_name = 'driver_event' AND table_schema = " + sql.Bind(project_);
        break;
    }
    std::vector<std::string> found;
    auto s = db_->WithConn(ctx_, [&](store::Conn& c) -> errors::Status {
      store::Rows rows;
      auto r = db_->Run(c, ctx_, sql, &rows);
      if (!r) return errors::Fail(r.error());
      for (const auto& row : rows.rows) {
        std::string name = row[0].Text();
        for (const auto& ours : kOurIndexes) {
          // A suffix match allows for a prefix added to the declared name. No declared name is a
          // suffix of another ("drvx_event_time" does not end with "drvx_time"), so an index
          // counts for one entry at most.
          if (name.ends_with(ours)) found.push_back(ours);
        }
      }
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    std::sort(found.begin(), found.end());
    return found;
  }

  std::unique_ptr<DriverEvent> events_;
};

TEST_P(DriverEventStoreTest, CreateGivesEachRecordItsOwnIdAndReadsItBack) {
  auto a = Event("alarm", "2024-05-01 08:30:00");
  auto b = Event("alarm", "2024-05-01 08:30:00", "r2");
  // Create takes a pointer because it writes the generated id back into the caller's record.
  ASSERT_TRUE(events_->Create(ctx_, project_, &a).has_value());
  ASSERT_TRUE(events_->Create(ctx_, project_, &b).has_value());
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{24}"))) << a.id;
  EXPECT_NE(a.id, b.id);

  auto got = events_->Get(ctx_, project_, b.id);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->id, b.id);
  EXPECT_EQ(got->table, "t1");
  EXPECT_EQ(got->tableData, "r2");
  EXPECT_EQ(got->data, "1.500000");
  EXPECT_EQ(got->dataType, "float64");
  EXPECT_EQ(got->time, Local("2024-05-01 08:30:00"));

  // A given id is kept; a missing id reads as an empty record.
  auto c = Event("alarm", "2024-05-01 08:30:00");
  c.id = "given-id";
  ASSERT_TRUE(events_->Create(ctx_, project_, &c).has_value());
  EXPECT_EQ(c.id, "given-id");
  auto missing = events_->Get(ctx_, project_, "nothing-here");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->id, "");

  // Without a time the event happened when it was stored.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  entity::DriverEvent untimed{.event = "alarm", .table = "t1", .tableData = "r1"};
  ASSERT_TRUE(events_->Create(ctx_, project_, &untimed).has_value());
  auto stored = events_->Get(ctx_, project_, untimed.id);
  ASSERT_TRUE(stored.has_value() && stored->time.has_value());
  // The lower bound was cut to whole seconds in case the stored time loses its fraction. A record
  // made at 10:00:05.7 could read back as 10:00:05, which is earlier than an uncut bound.
  EXPECT_GE(*stored->time, before);
  EXPECT_LE(*stored->time, std::chrono::system_clock::now());

  // A null record comes back as a coded error rather than being dereferenced.
  auto none = events_->Create(ctx_, project_, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()).first, errors::kCodeEventEmpty);
  EXPECT_EQ(none.error().Text(), "数据为空");
}

TEST_P(DriverEventStoreTest, ConcurrentCreatesAreEachStoredOrRefusedOnTheirOwn) {
  auto first = Event("alarm", "2024-05-01 08:30:00");
  first.id = "taken";
  ASSERT_TRUE(events_->Create(ctx_, project_, &first).has_value());
  // Many callers at once, so that rows share transactions; one row reuses the taken id.
  constexpr int kThreads = 24, kEach = 12;
  std::vector<std::vector<std::string>> ids(kThreads);
  // The outer vectors get their full size before the threads start, and each thread appends only
  // to its own inner vector, so no lock is needed. That matters for vector<bool>, whose
  // neighbouring elements can share a byte.
  std::vector<std::vector<bool>> ok(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = Event("alarm", "2024-05-01 08:30:00", "r" + std::to_string(t));
        // Thread 12 reuses the id on its seventh call (i == 6), in the middle of the load, so the
        // refusal is likely to happen amid valid rows.
        if (t == kThreads / 2 && i == kEach / 2) e.id = "taken";
        ok[t].push_back(events_->Create(ctx_, project_, &e).has_value());
        // The id is recorded even for a refused row, so that position i means the same call in
        // both ok and ids.
        ids[t].push_back(e.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> stored_ids;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      bool duplicate = t == kThreads / 2 && i == kEach / 2;
      EXPECT_EQ(ok[t][i], !duplicate) << t << "/" << i;
      if (!duplicate) stored_ids.insert(ids[t][i]);
    }
  }
  // 24 threads times 12 calls make 288, less the refused one: 287 distinct ids. A generated id
  // used twice would shrink the set.
  EXPECT_EQ(stored_ids.size(), size_t{kThreads * kEach - 1});
  auto all = events_->Query(ctx_, project_, *store::QueryOption::Parse(R"({"withCount":true})"));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // The 287 new rows and the one stored before the threads began make 288, which happens to equal
  // kThreads * kEach.
  EXPECT_EQ(all->count, kThreads * kEach);
  // The refused row changed nothing of the one holding its id.
  EXPECT_EQ(events_->Get(ctx_, project_, "taken")->tableData, "r1");
}

TEST_P(DriverEventStoreTest, UpdateWritesGivenFieldsReplaceAllAndDeleteRemoves) {
  auto e = Event("alarm", "2024-05-01 08:30:00");
  ASSERT_TRUE(events_->Create(ctx_, project_, &e).has_value());
  // Only the event is set, so the other fields must keep their stored values.
  auto n = events_->Update(ctx_, project_, e.id, entity::DriverEvent{.event = "cleared"});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto got = events_->Get(ctx_, project_, e.id);
  EXPECT_EQ(got->event, "cleared");
  EXPECT_EQ(got->tableData, "r1");
  EXPECT_EQ(got->data, "1.500000");

  auto replacement = Event("reset", "2024-06-01 00:00:00", "r7");
  // Unset fields mean something else to Replace than to Update: here the stored data has to be
  // gone afterwards, not kept.
  replacement.data.reset();
  replacement.dataType.reset();
  ASSERT_TRUE(events_->Replace(ctx_, project_, e.id, replacement).has_value());
  got = events_->Get(ctx_, project_, e.id);
  EXPECT_EQ(got->event, "reset");
  EXPECT_EQ(got->tableData, "r7");
  EXPECT_FALSE(got->data.has_value());

  ASSERT_TRUE(events_->Delete(ctx_, project_, e.id).has_value());
  // Get on a deleted id succeeds with an empty record, so the empty id is what shows the removal.
  EXPECT_EQ(events_->Get(ctx_, project_, e.id)->id, "");
}

TEST_P(DriverEventStoreTest, TimeFilterTextsAreLocalTimes) {
  const char* times[] = {"2024-04-30 23:59:59", "2024-05-01 00:00:00", "2024-05-01 12:00:00",
                         "2024-05-02 00:00:00"};
  std::vector<std::string> ids;
  for (const char* t : times) {
    auto e = Event("alarm", t);
    ASSERT_TRUE(events_->Create(ctx_, project_, &e).has_value());
    ids.push_back(e.id);
  }
  // The row exactly at the bound, ids[1], is included, and the descending sort puts it last.
  EXPECT_EQ(Ids(R"({"filter":{"time":{"$gte":"2024-05-01 00:00:00"}},"sort":{"time":-1}})"),
            (std::vector<std::string>{ids[3], ids[2], ids[1]}));
  // Both bounds are strict and each equals the time of a stored row, so ids[0] and ids[3] drop out
  // and the two between remain.
  EXPECT_EQ(Ids(R"({"filter":{"time":{"$gt":"2024-04-30 23:59:59","$lt":"2024-05-02 00:00:00"},)"
                R"("event":"alarm"},"sort":{"time":1}})"),
            (std::vector<std::string>{ids[1], ids[2]}));
}

TEST_P(DriverEventStoreTest, TimeBoundsKeepTheirMeaningAtWholeSeconds) {
  // Rows one second apart around the bound, and one inside that second.
  const char* times[] = {"2024-05-01 07:59:59", "2024-05-01 08:00:00", "2024-05-01 08:00:01"};
  // Maps each time text to its generated id, so the cases can name expected rows by time.
  std::map<std::string, std::string> id_of;
  for (const char* t : times) {
    auto e = Event("alarm", t);
    ASSERT_TRUE(events_->Create(ctx_, project_, &e).has_value());
    id_of[t] = e.id;
  }
  struct Case {
    const char* filter;
    std::vector<const char*> want;  // by time
  } cases[] = {
      {R"({"$gte":"2024-05-01 08:00:00"})", {"2024-05-01 08:00:00", "2024-05-01 08:00:01"}},
      {R"({"$gt":"2024-05-01 08:00:00"})", {"2024-05-01 08:00:01"}},
      {R"({"$lt":"2024-05-01 08:00:00"})", {"2024-05-01 07:59:59"}},
      {R"({"$lte":"2024-05-01 08:00:00"})", {"2024-05-01 07:59:59", "2024-05-01 08:00:00"}},
      {R"({"$eq":"2024-05-01 08:00:00"})", {"2024-05-01 08:00:00"}},
      {R"({"$ne":"2024-05-01 08:00:00"})", {"2024-05-01 07:59:59", "2024-05-01 08:00:01"}},
      {R"({"$gt":"2024-05-01 07:59:59","$lte":"2024-05-01 08:00:01"})",
       {"2024-05-01 08:00:00", "2024-05-01 08:00:01"}},
  };
  // Each filter runs twice, alone and beside an $and. Every row is an "alarm", so the extra
  // condition removes nothing and both runs must give the same list.
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const char* t : c.want) want.push_back(id_of[t]);
    // With a condition of the caller's own under $and, kept as it was.
    EXPECT_EQ(Ids(std::string(R"({"sort":{"time":1},"filter":{"time":)") + c.filter + "}}"), want)
        << c.filter;
    EXPECT_EQ(Ids(std::string(R"({"sort":{"time":1},"filter":{"$and":[{"event":"alarm"}],"time":)") +
                  c.filter + "}}"),
              want)
        << c.filter;
  }
}

TEST_P(DriverEventStoreTest, TimeFilterTextInAnyOtherFormFailsThePlainWay) {
  // Accepted texts look like "2024-05-01 00:00:00". These miss by being relative, lacking the time
  // or its seconds, using a T separator, naming month 13 or carrying an offset.
  const char* bad[] = {"前3天", "今天", "2024-05-01", "2024-05-01T00:00:00", "2024-05-01 00:00",
                       "2024-13-01 00:00:00", "2024-05-01 00:00:00+08:00"};
  for (const char* text : bad) {
    store::QueryOption q;
    // The filter is built by hand instead of through Parse, so the refusal checked here is the one
    // made by Query.
    q.filter["time"] = store::Value(store::Value::Object{{"$gte", store::Value(text)}});
    auto list = events_->Query(ctx_, project_, q);
    ASSERT_FALSE(list.has_value()) << text;
    // No response object means a plain error without a code, unlike the one Create gives for a
    // null record.
    EXPECT_EQ(list.error().Response(), nullptr) << text;
    EXPECT_TRUE(list.error().Text().starts_with("时间范围字段格式错误:")) << list.error().Text();
    EXPECT_NE(list.error().Text().find(text), std::string::npos) << list.error().Text();
  }
}

TEST_P(DriverEventStoreTest, AFreshTableHasTheListIndexes) {
  auto e = Event("alarm", "2024-05-01 00:00:00");
  // The test creates no table itself; after a single Create through the store, all three indexes
  // must be there.
  ASSERT_TRUE(events_->Create(ctx_, project_, &e).has_value());
  EXPECT_EQ(OurIndexes(), kOurIndexes);
}

TEST_P(DriverEventStoreTest, ATableMadeWithoutTheIndexesGainsThemOnFirstUse) {
  // Takes the current schema and strips its indexes, so the table differs from a fresh one in
  // nothing else.
  store::Schema older = entity::DriverEvent::StoreFields().schema();
  older.indexes.clear();
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, "driver_event", older).has_value());
  auto kept = Event("alarm", "2024-05-01 00:00:00");
  // Saving through db_ bypasses events_, so the store has not yet used this table. Going through
  // events_ could add the indexes before the emptiness check below.
  ASSERT_TRUE(db_->Save(ctx_, project_, "driver_event", kept).has_value());
  ASSERT_TRUE(OurIndexes().empty());

  // A read is enough to count as first use, and the row stored earlier must still be found.
  EXPECT_EQ(Ids(R"({"filter":{"event":"alarm"}})").size(), 1u);
  EXPECT_EQ(OurIndexes(), kOurIndexes);
  // A second store of the same process over the same table finds nothing left to add.
  DriverEvent again(db_);
  auto e = Event("alarm", "2024-05-01 00:00:01");
  ASSERT_TRUE(again.Create(ctx_, project_, &e).has_value());
  // Equality with the full list also rules out doubles, since a second copy of an index would
  // appear as an extra entry.
  EXPECT_EQ(OurIndexes(), kOurIndexes);
}

// Runs every TEST_P above once per dialect; GetParam in OurIndexes returns the value chosen here.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverEventStoreTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace model
