// The common event lists: fill, plans and times before and after the project's indexes.
#include "bench/query/list_query.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "internal/model/driver_event.h"
#include "service/store/plan.h"

namespace benchquery {
namespace {

using Clock = std::chrono::steady_clock;

// Times a few event lists and prints their query plans, first without the project's indexes and
// then after the event store has added them. The table must already be filled by FillEvents.
// CommonLists drops the indexes, runs Round against the bare relational store, makes one query
// through the event store, and runs Round again through that store. Round gives each document to
// MeanMicros for the time and to PrintPlan for the plan. Must ends the process on a failed status,
// so a failed query yields no figure.
struct List {
  const char* what;
  const char* doc;
};

// One event kind or one record, a time range, newest first, a page of 20; and all events newest
// first. The data runs from 2024-04-01 to 2024-04-12 13:46:40.
const List kLists[] = {
    {"one event, recent range",
     R"({"filter":{"event":"e3","time":{"$gte":"2024-04-12 00:00:00"}},"sort":{"time":-1},"limit":20})"},
    {"one record, range",
     R"({"filter":{"tableData":"r42","time":{"$gte":"2024-04-01 00:00:00","$lt":"2024-04-13 00:00:00"}},"sort":{"time":-1},"limit":20})"},
    {"one event, a day long past",
     R"({"filter":{"event":"e3","time":{"$gte":"2024-04-03 00:00:00","$lt":"2024-04-04 00:00:00"}},"sort":{"time":-1},"limit":20})"},
    {"all events, newest first", R"({"sort":{"time":-1},"limit":20})"},
};

// These must match the names the event store gives its indexes, without the "driver_event_"
// prefix. DROP INDEX IF EXISTS passes over a wrong name silently, and the first round would then
// be timed with that index still in place.
const char* kOurIndexes[] = {"drvx_event_time", "drvx_tabledata_time", "drvx_time"};

// Strings and times are quoted with inner quotes doubled, so O'Neil becomes 'O''Neil'; other
// values are written as their plain text.
std::string Literal(const store::Value& v) {
  if (v.IsString() || v.IsTime()) {
    std::string out = "'";
    for (char c : v.Text()) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  return v.Text();
}

// The statement the store runs for `doc`, its values written in (EXPLAIN takes no parameters).
std::string StatementOf(store::DB& db, const std::string& project, const char* doc) {
  auto q = store::QueryOption::Parse(doc);
  // The plain runner and bench_query convert the time range before the select is built, so the
  // explained statement has to do it too.
  Must(model::ReadTimeRange(q->filter), "time range");
  std::string ref = *store::TableRef(db.dialect(), project, "driver_event");
  auto plan = store::BuildSelect(db.dialect(), ref, &entity::DriverEvent::StoreFields().schema(), *q);
  if (!plan) Must(errors::Fail(plan.error()), "plan");
  std::string text = plan->rows.text;
  // Runs from the highest number down, because ":p1" is also the start of ":p10": replacing :p1
  // first would turn :p10 into the first value followed by a 0. Arguments count from 0 and marks
  // from 1, hence i - 1.
  for (size_t i = plan->rows.args.size(); i >= 1; --i) {
    std::string mark = ":p" + std::to_string(i);
    for (size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), Literal(plan->rows.args[i - 1]));
    }
  }
  return text;
}

void PrintPlan(store::DB& db, const std::string& project, const char* doc) {
  bool lite = db.dialect() == store::Dialect::kSQLite;
  std::string sql = (lite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + StatementOf(db, project, doc);
  OnConn(db, [&](store::Conn& c) {
    store::Rows rows;
    auto r = c.Exec(base::Context::Background(), store::Sql{sql, {}}, &rows, false);
    Must(r ? errors::Status{} : errors::Fail(r.error()), "explain");
    for (const auto& row : rows.rows) {
      // SQLite's EXPLAIN QUERY PLAN returns four columns with the readable text in the last, while
      // PostgreSQL returns one text column.
      std::printf("      | %s\n", row[lite ? 3 : 0].Text().c_str());
    }
  });
}

// Rows of one list query run as the event store runs it (`adding`: through a store that adds the
// project's indexes on first use; otherwise straight to the relational store, which does not).
using Runner = std::function<size_t(const store::QueryOption&)>;

double MeanMicros(const Runner& run, const char* doc, int n) {
  auto q = store::QueryOption::Parse(doc);
  auto once = [&] {
    // Each list has a limit of 20 and must fill it, so the fill has to be large enough. The recent
    // range starts 11 days, or 950,400 seconds, after the first time; its twentieth "e3" row is
    // number 950,593, and a table with fewer rows ends the run here.
    if (size_t got = run(*q); got != 20) {
      std::fprintf(stderr, "query returned %zu rows\n", got);
      std::exit(1);
    }
  };
  // One untimed run first, so that one-off costs such as cold caches stay out of the mean.
  once();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) once();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

void Round(const char* label, store::DB& db, const Runner& run, const std::string& project, int n) {
  std::printf("  %s\n", label);
  for (const auto& list : kLists) {
    std::printf("    %-28s %10.1f us per query (%d runs)\n", list.what,
                MeanMicros(run, list.doc, n), n);
    PrintPlan(db, project, list.doc);
  }
}

}  // namespace

// The connection is taken from the pool while fn runs, so fn should work on the one it is given:
// bench_query's pools hold just one. The callback reports success whatever fn does, so fn has to
// pass its own errors to Must.
void OnConn(store::DB& db, const std::function<void(store::Conn&)>& fn) {
  Must(db.WithConn(base::Context::Background(),
                   [&](store::Conn& c) -> errors::Status {
                     fn(c);
                     return {};
                   }),
       "connection");
}

void Must(const errors::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Text().c_str());
    std::exit(1);
  }
}

void FillEvents(store::DB& db, const std::string& project, long rows) {
  auto ctx = base::Context::Background();
  Must(db.CreateTable<entity::DriverEvent>(ctx, project, "driver_event"), "create table");
  auto n = db.Count<entity::DriverEvent>(ctx, project, "driver_event", store::QueryOption{});
  // A failed count falls through to a refill, as does any other number of rows. Only the count is
  // compared, not the contents, so a changed row layout needs the old table dropped first.
  if (n && *n == rows) return;
  std::printf("filling %ld driver_event rows...\n", rows);
  std::fflush(stdout);
  std::string ref = *store::TableRef(db.dialect(), project, "driver_event");
  const char* columns = R"(("id","event","table","tableData","data","dataType","time"))";
  // Both forms make the same rows from a counter starting at 1. Row 42 gets an id ending in 2a,
  // event e2, table t2, record r42 and the time 00:00:42 on the first day. The placeholders are
  // positional, and the row count and first time come in opposite order in the two statements.
  std::string fill =
      db.dialect() == store::Dialect::kSQLite
          ? fmt::format("INSERT INTO {} {} WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                        "FROM g WHERE n < {}) SELECT printf('%024x', n), 'e' || (n % 10), "
                        "'t' || (n % 5), 'r' || (n % 1000), '1.000000', 'float64', "
                        "datetime('{}', '+' || n || ' seconds') FROM g",
                        ref, columns, rows, kFirstTime)
          : fmt::format("INSERT INTO {} {} SELECT lpad(to_hex(g), 24, '0'), 'e' || (g % 10), "
                        "'t' || (g % 5), 'r' || (g % 1000), '1.000000', 'float64', "
                        "timestamp '{}' + g * interval '1 second' FROM generate_series(1, {}) AS g",
                        ref, columns, kFirstTime, rows);
  OnConn(db, [&](store::Conn& c) {
    // The order matters: old rows go first, since the fill makes the same ids again, and ANALYZE
    // comes last so that the planner's statistics describe the new rows.
    for (const std::string& text : {"DELETE FROM " + ref, fill, std::string("ANALYZE")}) {
      auto r = c.Exec(ctx, store::Sql{text, {}}, nullptr, false);
      Must(r ? errors::Status{} : errors::Fail(r.error()), text.c_str());
    }
  });
}

void CommonLists(const char* name, store::DB& db, const std::string& project, int queries) {
  std::printf("common event lists over 1,000,000 rows, %s:\n", name);
  OnConn(db, [&](store::Conn& c) {
    for (const char* index : kOurIndexes) {
      // PostgreSQL keeps an index in its table's schema, here the project name, so the drop has to
      // name it; the SQLite name carries no project.
      std::string full = db.dialect() == store::Dialect::kPostgres
                             ? fmt::format(R"("{}"."driver_event_{}")", project, index)
                             : fmt::format(R"("driver_event_{}")", index);
      (void)c.Exec(base::Context::Background(),
                   store::Sql{"DROP INDEX IF EXISTS " + full, {}}, nullptr, false);
    }
  });
  auto ctx = base::Context::Background();
  Runner plain = [&](const store::QueryOption& doc) -> size_t {
    // The caller's document is const and is used again for every run, so the time range is
    // converted in a copy. Both steps count towards the measured time.
    store::QueryOption q = doc;
    Must(model::ReadTimeRange(q.filter), "time range");
    std::vector<entity::DriverEvent> out;
    auto n = db.FindFilter(ctx, project, "driver_event", &out, q);
    Must(n ? errors::Status{} : errors::Fail(n.error()), "list");
    return out.size();
  };
  // Far fewer runs, as queries without an index are slow: 2000 queries give 10 runs here, and
  // anything under 800 gives 3.
  Round("without the project's indexes:", db, plain, project, std::max(3, queries / 200));

  // The handle is the caller's; the event store only borrows it here.
  model::DriverEvent events(std::shared_ptr<store::DB>(&db, [](store::DB*) {}));
  auto start = Clock::now();
  // Has to stand between the two rounds, because this first use is what creates the indexes. The
  // printed time also includes the one-row query itself.
  auto first = events.Query(ctx, project, store::QueryOption{.limit = 1});
  Must(first ? errors::Status{} : errors::Fail(first.error()), "first list");
  std::printf("  the event store's first use added the indexes in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  Runner through_store = [&](const store::QueryOption& q) -> size_t {
    auto list = events.Query(ctx, project, q);
    Must(list ? errors::Status{} : errors::Fail(list.error()), "list");
    return list->records.size();
  };
  Round("with them:", db, through_store, project, queries);
}

}  // namespace benchquery
