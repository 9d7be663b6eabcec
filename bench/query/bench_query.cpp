// bench_query: the store's cost next to hand-written SOCI on the same connection, and the event
// lists users run most.
//
//  1. The common event lists (one event kind or one record in a time range, newest first, 20
//     rows; all events newest first) over 1,000,000 driver_event rows, on PostgreSQL and SQLite:
//     plan and time per query without the project's indexes and after the event store added them
//     (list_query.cpp). Target: under 1 ms with the indexes.
//  2. A list query (filter, sort, limit) over the same PostgreSQL rows, through FindFilter and as
//     the same SQL written by hand, with the project's indexes. Target: store <= 1.2x hand.
//  3. Single-row Save per second on SQLite and PostgreSQL next to a raw SOCI insert loop of the
//     same rows.
//
// Needs the servers of scripts/test-env.sh (DRIVER_TEST_PG_*). The PostgreSQL rows live in the
// schema "bench_query_event_lists" and are kept between runs; the SQLite rows are made afresh in a
// temporary file.
//   bench_query [--rows N] [--queries N] [--saves N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <soci/soci.h>

#include "bench/query/list_query.h"
#include "internal/model/entity/driver_event.h"
#include "service/store/db.h"
#include "service/util/ids.h"

namespace {

using Clock = std::chrono::steady_clock;
using entity::DriverEvent;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run eval \"$(scripts/test-env.sh start)\" first\n", name);
    std::exit(2);
  }
  return v;
}

store::Settings PostgresSettings() {
  store::Settings s;
  s.DBType = "postgres";
  s.MaxOpenConns = 1;
  s.MaxIdleConns = 1;
  s.LogLevel = 1;
  s.Postgres = {Env("DRIVER_TEST_PG_HOST"),
                std::atoi(Env("DRIVER_TEST_PG_PORT")),
                Env("DRIVER_TEST_PG_USER"),
                Env("DRIVER_TEST_PG_PASSWORD"),
                "postgres",
                "disable"};
  return s;
}

using benchquery::Must;
using benchquery::OnConn;

const char kProject[] = "bench_query_event_lists";

// The statement FindFilter runs for the benchmark's document, written by hand.
const char* kHandSQL =
    "SELECT \"id\",\"event\",\"table\",\"tableData\",\"data\",\"dataType\",\"time\" "
    "FROM \"bench_query_event_lists\".\"driver_event\" WHERE \"event\" = :p1 AND "
    "to_char(\"time\",'YYYY-MM-DD HH24:MI:SS') >= :p2 ORDER BY \"time\" desc LIMIT 20";

// The page read with plain SOCI into plain variables: either as a one-time statement per call
// (what the store does) or as one statement prepared once and executed again and again.
class HandQuery {
 public:
  HandQuery(soci::session& sql, bool prepare_once) : sql_(sql) {
    if (prepare_once) {
      prepared_ = std::make_unique<soci::statement>(sql_);
      Exchange(*prepared_);
      prepared_->alloc();
      prepared_->prepare(kHandSQL);
      prepared_->define_and_bind();
    }
  }

  size_t Run(std::vector<DriverEvent>* out) {
    out->clear();
    if (prepared_) return Read(*prepared_, out);
    soci::statement st(sql_);
    Exchange(st);
    st.alloc();
    st.prepare(kHandSQL, soci::details::st_one_time_query);
    st.define_and_bind();
    return Read(st, out);
  }

 private:
  void Exchange(soci::statement& st) {
    st.exchange(soci::use(p1_));
    st.exchange(soci::use(p2_));
    st.exchange(soci::into(id_));
    st.exchange(soci::into(event_));
    st.exchange(soci::into(table_));
    st.exchange(soci::into(table_data_));
    st.exchange(soci::into(data_, data_ind_));
    st.exchange(soci::into(data_type_, type_ind_));
    st.exchange(soci::into(time_));
  }

  size_t Read(soci::statement& st, std::vector<DriverEvent>* out) {
    for (bool got = st.execute(true); got; got = st.fetch()) {
      DriverEvent e{.id = id_, .event = event_, .table = table_, .tableData = table_data_};
      if (data_ind_ == soci::i_ok) e.data = data_;
      if (type_ind_ == soci::i_ok) e.dataType = data_type_;
      std::tm t = time_;
      t.tm_isdst = -1;
      e.time = util::SystemTime(std::chrono::seconds(std::mktime(&t)));
      out->push_back(std::move(e));
    }
    return out->size();
  }

  soci::session& sql_;
  std::unique_ptr<soci::statement> prepared_;
  std::string p1_ = "e3", p2_ = "2024-04-12 00:00:00";
  std::string id_, event_, table_, table_data_, data_, data_type_;
  std::tm time_{};
  soci::indicator data_ind_ = soci::i_ok, type_ind_ = soci::i_ok;
};

double MeanMicros(int n, const std::function<void()>& fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// Runs with the indexes the event store added (CommonLists ran first).
void ListQuery(store::DB& db, int queries) {
  const std::string project = kProject;
  auto ctx = base::Context::Background();
  auto q = store::QueryOption::Parse(R"({"filter":{"event":"e3"},"sort":{"time":-1},"limit":20})");
  // As the event store passes it: the time text already read as a time.
  q->filter["time"] = store::Value(
      store::Value::Object{{"$gte", store::Value(*util::ParseTimeText("2024-04-12 00:00:00"))}});
  std::vector<DriverEvent> via_store, by_hand;
  auto store_query = [&] {
    auto r = db.FindFilter(ctx, project, "driver_event", &via_store, *q);
    if (!r || via_store.size() != 20) {
      std::fprintf(stderr, "store query failed: %s (%zu rows)\n",
                   r ? "" : r.error().Text().c_str(), via_store.size());
      std::exit(1);
    }
  };
  // The pool holds one connection, so every path uses the same one. Five alternating rounds
  // spread any drift of the server over all of them.
  double store_us = 0, hand_us = 0, prepared_us = 0;
  store_query();
  int per_round = std::max(1, queries / 5);
  for (int round = 0; round < 5; ++round) {
    store_us += MeanMicros(per_round, store_query) / 5;
    OnConn(db, [&](store::Conn& c) {
      HandQuery once(c.session(), false), prepared(c.session(), true);
      once.Run(&by_hand);
      hand_us += MeanMicros(per_round, [&] { once.Run(&by_hand); }) / 5;
      prepared.Run(&by_hand);
      prepared_us += MeanMicros(per_round, [&] { prepared.Run(&by_hand); }) / 5;
    });
  }
  if (by_hand.size() != via_store.size() || by_hand.front().id != via_store.front().id) {
    std::fprintf(stderr, "the two paths disagree\n");
    std::exit(1);
  }
  std::printf(
      "list query by hand, PostgreSQL, with the project's indexes: store %9.1f us, hand %9.1f us "
      "(ratio %.3fx), hand prepared once %9.1f us (ratio %.3fx), %d runs each\n",
      store_us, hand_us, store_us / hand_us, prepared_us, store_us / prepared_us, per_round * 5);
}

DriverEvent NewEvent() {
  return DriverEvent{
      .id = util::NewObjectID(),
      .event = "e1",
      .table = "t1",
      .tableData = "r1",
      .data = "1.000000",
      .dataType = "float64",
      .time = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

void Saves(const char* name, store::DB& db, const std::string& project, int n) {
  auto ctx = base::Context::Background();
  Must(db.CreateTable<DriverEvent>(ctx, project, "driver_event"), "create table");
  std::string table = *store::TableRef(db.dialect(), project, "driver_event");
  const std::string insert =
      "INSERT INTO " + table +
      " (\"id\",\"event\",\"table\",\"tableData\",\"data\",\"dataType\",\"time\") "
      "VALUES (:a,:b,:c,:d,:e,:f,:g)";
  // Five alternating rounds of n/5 rows each, so that a growing table weighs on both alike.
  double store_s = 0, raw_s = 0;
  int per_round = std::max(1, n / 5);
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      auto r = db.Save(ctx, project, "driver_event", NewEvent());
      Must(r ? errors::Status{} : errors::Fail(r.error()), "save");
    }
    store_s += std::chrono::duration<double>(Clock::now() - t0).count();
    OnConn(db, [&](store::Conn& c) {
      auto t1 = Clock::now();
      for (int i = 0; i < per_round; ++i) {
        DriverEvent e = NewEvent();
        std::string time = util::FormatDateTime(*e.time);
        c.session() << insert, soci::use(e.id), soci::use(e.event), soci::use(e.table),
            soci::use(e.tableData), soci::use(*e.data), soci::use(*e.dataType), soci::use(time);
      }
      raw_s += std::chrono::duration<double>(Clock::now() - t1).count();
    });
  }
  double store_rate = per_round * 5 / store_s, raw_rate = per_round * 5 / raw_s;
  std::printf(
      "single-row Save, %-8s store %8.0f rows/s  raw SOCI %8.0f rows/s  ratio %.2f (%d rows)\n",
      name, store_rate, raw_rate, store_rate / raw_rate, n);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int queries = 2000, saves = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rows") rows = std::atoll(argv[i + 1]);
    if (flag == "--queries") queries = std::atoi(argv[i + 1]);
    if (flag == "--saves") saves = std::atoi(argv[i + 1]);
  }
  auto pg = store::NewDB(PostgresSettings());
  if (!pg) {
    std::fprintf(stderr, "postgres: %s\n", pg.error().Text().c_str());
    return 1;
  }
  // Rows of an earlier layout of this benchmark (one record per row) are of no use any more.
  (void)pg->db->DropDB(base::Context::Background(), "bench_query_events");
  benchquery::FillEvents(*pg->db, kProject, rows);
  benchquery::CommonLists("PostgreSQL", *pg->db, kProject, queries);
  ListQuery(*pg->db, queries);

  std::string save_project = "bench_query_saves";
  (void)pg->db->DropDB(base::Context::Background(), save_project);
  Saves("postgres", *pg->db, save_project, saves);
  (void)pg->db->DropDB(base::Context::Background(), save_project);
  pg->cleanup();

  auto dir = std::filesystem::temp_directory_path() / ("bench_query_" + util::NewObjectID());
  store::Settings lite;
  lite.DBType = "sqlite3";
  lite.MaxOpenConns = 1;
  lite.MaxIdleConns = 1;
  lite.Sqlite3.Path = (dir / "bench.db").string();
  auto sqlite = store::NewDB(lite);
  if (!sqlite) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite.error().Text().c_str());
    return 1;
  }
  benchquery::FillEvents(*sqlite->db, "p", rows);
  benchquery::CommonLists("SQLite", *sqlite->db, "p", queries);
  Saves("sqlite3", *sqlite->db, "p_saves", saves);
  sqlite->cleanup();
  std::filesystem::remove_all(dir);
  return 0;
}
