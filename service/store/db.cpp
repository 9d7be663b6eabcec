// DB: opening the store, running statements, and the plain row operations.
#include "service/store/db.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "service/store/db_state.h"
#include "service/store/plan.h"
#include "service/store/time_range.h"

namespace store {

namespace {

// Creates the missing folders of `dir`, each private to the service's user (0700, whatever the
// umask); folders that exist keep their mode. A failure shows up when the database file is opened.
void MakePrivateDirs(const std::filesystem::path& dir) {
  // The path grows one part at a time, so "a/b/c" tries "a", "a/b" and "a/b/c" in turn. A file
  // name without a folder gives an empty `dir`, and the loop does nothing.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // mkdir answers 0 just when this call made the folder, which keeps chmod away from folders
    // that were there before. The chmod is needed because the umask may clear bits of the mode
    // passed to mkdir.
    if (mkdir(partial.c_str(), 0700) == 0) chmod(partial.c_str(), 0700);
  }
}

}  // namespace

// `pinned` is borrowed, not owned: the connection must outlive the handle. Transaction meets this
// by keeping the lease and the pinned handle in the same scope.
DB::DB(std::shared_ptr<State> state, Conn* pinned) : state_(std::move(state)), pinned_(pinned) {}

Dialect DB::dialect() const { return state_->dialect; }

// Builds the shared state and the pool, then sends one statement through the normal WithConn and
// Run path, so that wrong settings fail here and not at the first request.
errors::Result<Opened> NewDB(const Settings& settings) {
  auto dialect = ParseDialect(settings.DBType);
  if (!dialect) return errors::Fail(errors::Error::New("unknown db"));
  if (*dialect == Dialect::kSQLite) {
    // SQLite creates a missing database file but not the folders above it, so they must exist
    // before the pool opens its first connection.
    MakePrivateDirs(std::filesystem::path(settings.Sqlite3.Path).parent_path());
  }
  auto state = std::make_shared<DB::State>();
  state->dialect = *dialect;
  state->settings = settings;
  // Level 0 counts as 3, which logs errors but not statements. Statements need level 4 or Debug;
  // at level 1 without Debug neither is logged.
  int level = settings.LogLevel == 0 ? 3 : settings.LogLevel;
  state->log_statements = settings.Debug || level >= 4;
  state->log_errors = level >= 2;
  Pool::Limits limits;
  limits.max_open = settings.MaxOpenConns;
  // An unset idle limit becomes 2 and is then cut to the open limit: MaxOpenConns 1 with
  // MaxIdleConns 0 gives 2, then 1. An open limit of 0 or less does not cut it.
  limits.max_idle = settings.MaxIdleConns <= 0 ? 2 : settings.MaxIdleConns;
  if (limits.max_open > 0 && limits.max_idle > limits.max_open) limits.max_idle = limits.max_open;
  // A negative lifetime becomes 0, while the wait for a connection is at least one second, even
  // when set to 0.
  limits.max_lifetime = std::chrono::seconds(std::max(0, settings.MaxLifetime));
  limits.acquire_timeout = std::chrono::seconds(std::max(1, settings.AcquireTimeoutSeconds));
  Dialect d = *dialect;
  // The opener captures its own copies, so it does not depend on the caller's `settings` staying
  // alive. Capturing `state` instead would risk a cycle, since the state owns the pool that is
  // given this function.
  state->pool = std::make_unique<Pool>([d, settings] { return Conn::Open(d, settings); }, limits);

  auto db = std::make_shared<DB>(state);
  // Ping: one connection opened and asked for a trivial result.
  auto ping = db->WithConn(base::Context::Background(), [&](Conn& c) -> errors::Status {
    Rows rows;
    auto r = db->Run(c, base::Context::Background(), Sql{"SELECT 1", {}}, &rows);
    if (!r) return errors::Fail(r.error());
    return {};
  });
  if (!ping) {
    state->pool->Close();
    return errors::Fail(errors::Error::New(ping.error().Text()));
  }
  // The clean-up holds the state itself, so it can close the pool even after the last DB handle is
  // gone.
  return Opened{db, [state] { state->pool->Close(); }};
}

// The lease lives until `fn` returns, so `fn` must not keep the connection for later. On an
// unpinned handle, calling WithConn again from inside `fn` asks the pool for a second connection
// while the first is still held; helpers used there take the Conn as a parameter instead.
errors::Status DB::WithConn(const base::Context& ctx,
                            const std::function<errors::Status(Conn&)>& fn) {
  // Inside a transaction each operation has to use its connection; one lent by the pool would run
  // outside the transaction and not see its uncommitted changes.
  if (pinned_ != nullptr) return fn(*pinned_);
  auto lease = state_->pool->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  return fn(**lease);
}

errors::Result<int64_t> DB::Run(Conn& conn, const base::Context& ctx, const Sql& sql, Rows* rows,
                                bool cache) {
  auto start = std::chrono::steady_clock::now();
  auto r = conn.Exec(ctx, sql, rows, cache);
  // A missing database or table is the normal first use of a project, which the callers
  // recover from (and log): such a failure is logged like a statement, not as an error.
  const bool missing = !r && IsMissingObject(state_->dialect, r.error());
  // At the default level a missing table leaves no log line here, while other failures go to the
  // error log. With statement logging on, all three outcomes are logged.
  if (state_->log_statements || (!r && !missing && state_->log_errors)) {
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r) {
      logger::Infof("[{:.3f}ms] [rows:{}] {}", ms, *r, sql.text);
    } else if (missing) {
      logger::Infof("{} [{:.3f}ms] {}", r.error().Text(), ms, sql.text);
    } else {
      logger::Errorf("{} [{:.3f}ms] {}", r.error().Text(), ms, sql.text);
    }
  }
  return r;
}

// Names become part of the SQL text and cannot be bound as values, so the row operations get their
// table reference here and stop before taking a connection when it is refused.
errors::Result<std::string> DB::Ref(std::string_view project, std::string_view table) const {
  auto ref = TableRef(state_->dialect, project, table);
  if (!ref) return errors::Fail(DatabaseError("invalid project or table name"));
  return *ref;
}

std::optional<std::string> DB::GetField(std::string_view column) const {
  return store::GetField(state_->dialect, column);
}

errors::Error DB::CheckErr(std::string_view project, const errors::Error& err) const {
  return store::CheckErr(state_->dialect, project, err);
}

namespace {

// Binds a bad query document's translation failure under the database code.
errors::Error QueryError(const errors::Error& e) { return DatabaseError(e.Text()); }

// `row` must have an entry for each schema column, in the same order. The time is read once, so
// all columns filled in one insert agree, and it is cut to whole seconds: 12:00:07.9 is stored as
// 12:00:07. Values the caller has set are kept.
void FillInsertTimes(const Schema& schema, Row& row) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].insert_time && row[i].IsNull()) row[i] = Value(util::SystemTime(now));
  }
}


}  // namespace

// The row is taken by value because the insert times are written into it, which must happen before
// InsertSql reads it. WithConn passes back just a status, so the affected count leaves the lambda
// through a captured variable.
errors::Result<int64_t> DB::Create(const base::Context& ctx, std::string_view project,
                                   std::string_view table, const Schema& schema, Row row) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  FillInsertTimes(schema, row);
  Sql sql = InsertSql(state_->dialect, *ref, schema, row);
  int64_t affected = 0;
  auto s = WithConn(ctx, [&](Conn& c) -> errors::Status {
    auto r = Run(c, ctx, sql);
    if (!r) return errors::Fail(r.error());
    affected = *r;
    return {};
  });
  if (!s) return errors::Fail(s.error());
  return affected;
}

// An id without a row is no failure: the result is then an empty Rows, and the caller has to check
// for it.
errors::Result<Rows> DB::Find(const base::Context& ctx, std::string_view project,
                              std::string_view table, const Schema* schema, std::string_view id) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  std::string columns = schema ? Join(ColumnList(state_->dialect, *schema), ",") : "*";
  sql.text = "SELECT " + columns + " FROM " + *ref + " WHERE " + KeyColumn(state_->dialect) +
             " = " + sql.Bind(std::string(id));
  Rows rows;
  auto s = WithConn(ctx, [&](Conn& c) -> errors::Status {
    // A prepared "*" would keep the columns the table had when it was prepared.
    auto r = Run(c, ctx, sql, &rows, schema != nullptr);
    if (!r) return errors::Fail(r.error());
    return {};
  });
  if (!s) return errors::Fail(s.error());
  return rows;
}

errors::Result<int64_t> DB::FindMany(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const Schema* schema,
                                     const QueryOption& q0, Rows* out,
                                     const TimeColumns* time_columns) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  // The rewriting changes the filter, so it works on a copy. A second attempt by FindFilter thus
  // starts again from the caller's filter and a fresh current time.
  QueryOption q = q0;
  RewriteTimeRanges(q.filter, util::Now(), time_columns);
  auto plan = BuildSelect(state_->dialect, *ref, schema, q);
  if (!plan) return errors::Fail(QueryError(plan.error()));
  int64_t count = 0;
  auto s = WithConn(ctx, [&](Conn& c) -> errors::Status {
    // The count runs first, on the same connection as the rows. With `withoutBody` the rows
    // statement is skipped and `*out` stays as the caller passed it; a failure leaves it untouched
    // too.
    if (q.withoutBody || q.withCount) {
      Rows counted;
      auto r = Run(c, ctx, plan->count, &counted);
      if (!r) return errors::Fail(r.error());
      // An empty answer, or one that does not read as an integer, counts as 0.
      if (!counted.rows.empty() && !counted.rows[0].empty()) {
        count = ValueToInt(counted.rows[0][0]).value_or(0);
      }
      if (q.withoutBody) return {};
    }
    Rows rows;
    auto r = Run(c, ctx, plan->rows, &rows, !plan->star);
    if (!r) return errors::Fail(r.error());
    *out = std::move(rows);
    return {};
  });
  if (!s) return errors::Fail(s.error());
  // Aggregates that a dialect answers as text (SQLite) are read as numbers.
  for (const auto& name : plan->aggregate_names) {
    for (size_t i = 0; i < out->names.size(); ++i) {
      if (out->names[i] != name) continue;
      for (auto& row : out->rows) {
        // Numbers are left alone. For text the integer reading is tried before the floating one,
        // so "12" becomes an integer; text that reads as neither stays text.
        if (!row[i].IsString()) continue;
        if (auto n = ValueToInt(row[i])) {
          row[i] = Value(*n);
        } else if (auto f = ValueToDouble(row[i])) {
          row[i] = Value(*f);
        }
      }
    }
  }
  return count;
}

// Goes through FindMany so that the filter is translated exactly as for the rows it counts;
// `unused` is there because FindMany needs an output to look at.
errors::Result<int64_t> DB::FindCount(const base::Context& ctx, std::string_view project,
                                      std::string_view table, const QueryOption& q) {
  QueryOption counting = q;
  counting.withoutBody = true;
  counting.project.clear();  // a count reads neither projection nor order
  counting.sort.clear();
  Rows unused;
  return FindMany(ctx, project, table, nullptr, counting, &unused);
}

}  // namespace store
