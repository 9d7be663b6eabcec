// One database connection over SOCI: opening, statements with bound values, row reading and the
// translation of driver exceptions into error values.
#include "service/store/conn.h"

#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>

#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "service/store/driver_error.h"
#include "service/store/statement.h"

namespace store {
namespace {

// Interrupts the running statement when the context is cancelled.
class CancelGuard {
 public:
  // Registers a callback that lasts as long as the guard. A context that can never be cancelled
  // registers nothing, and neither does MySQL, where a running statement is left to finish.
  CancelGuard(const base::Context& ctx, Dialect d, soci::session& s) {
    std::stop_token token = ctx.StopToken();
    if (!token.stop_possible()) return;
    if (d == Dialect::kPostgres) {
      PGconn* c = static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
      // The callback runs on the thread that requests the stop, while this one waits in the
      // statement. PQcancel is made for that: it sends the request over a separate connection and
      // leaves `c` to the waiting thread.
      callback_.emplace(token, [c] {
        if (PGcancel* k = PQgetCancel(c)) {
          char buf[256];
          PQcancel(k, buf, sizeof buf);
          PQfreeCancel(k);
        }
      });
    } else if (d == Dialect::kSQLite) {
      auto* c = static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
      callback_.emplace(token, [c] { sqlite_api::sqlite3_interrupt(c); });
    }
  }

 private:
  // Destroying a stop_callback waits for a callback running on another thread, so once the guard
  // is gone no late interrupt can use the driver handle.
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// A backslash goes before each quote character and each backslash, so a value with spaces or
// quotes stays one value: it's becomes 'it\'s'.
std::string Quoted(std::string_view v, char quote) {
  std::string out(1, quote);
  for (char c : v) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  return out + quote;
}

// Options of a MySQL "key=value&key=value" parameter text that the connection understands.
std::string MySQLOptions(const std::string& params) {
  std::string out, charset = "utf8mb4";
  // Yields whole seconds as bare digits, or empty text for a value to ignore: "30s" gives "30",
  // while "500ms", "0" and "1m" give nothing.
  auto seconds = [](std::string v) {
    if (!v.empty() && v.back() == 's') v.pop_back();
    return v.find_first_not_of("0123456789") == std::string::npos && !v.empty() && v != "0"
               ? v
               : std::string();
  };
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find('&', start);
    // For the last pair `end` is npos, so the length is larger than the text and substr stops at
    // its end.
    std::string kv = params.substr(start, end - start);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
      // Only the first name of a charset list is used: "utf8mb4,utf8" gives utf8mb4, which is also
      // the default when the parameter is absent.
      if (k == "charset" && !v.empty()) charset = v.substr(0, v.find(','));
      if (k == "readTimeout" && !seconds(v).empty()) out += " read_timeout=" + seconds(v);
      if (k == "writeTimeout" && !seconds(v).empty()) out += " write_timeout=" + seconds(v);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return " charset=" + Quoted(charset, '\'') + out;
}

}  // namespace

std::string ConnectionString(Dialect d, const Settings& s) {
  switch (d) {
    case Dialect::kPostgres: {
      const auto& p = s.Postgres;
      std::string out =
          fmt::format("host={} port={} user={} dbname={} password={}", Quoted(p.Host, '\''), p.Port,
                      Quoted(p.User, '\''), Quoted(p.DBName, '\''), Quoted(p.Password, '\''));
      if (!p.SSLMode.empty()) out += " sslmode=" + Quoted(p.SSLMode, '\'');
      // The timeout is raised to at least one second because libpq takes 0 as waiting without
      // limit.
      return out + fmt::format(" connect_timeout={} client_encoding=UTF8",
                               std::max(1, s.ConnectTimeoutSeconds));
    }
    case Dialect::kMySQL: {
      const auto& m = s.MySQL;
      std::string out = fmt::format("host={} port={} user={} password={}", Quoted(m.Host, '\''),
                                    m.Port, Quoted(m.User, '\''), Quoted(m.Password, '\''));
      if (!m.DBName.empty()) out += " db=" + Quoted(m.DBName, '\'');
      return out + MySQLOptions(m.Parameters) +
             fmt::format(" connect_timeout={}", std::max(1, s.ConnectTimeoutSeconds));
    }
    case Dialect::kSQLite:
      return "db=\"" + s.Sqlite3.Path + "\" timeout=5";
  }
  return "";
}

errors::Error DatabaseError(std::string text) {
  return errors::WrapResponseWithField(errors::Error::New(std::move(text)), 400, "",
                                       errors::kCodeDatabase, nullptr, "");
}

Conn::Conn(Dialect d, std::unique_ptr<soci::session> s)
    : dialect_(d), session_(std::move(s)), statements_(std::make_unique<StatementCache>(128)) {}
// Defined here and not in the header, because the unique_ptr members need the complete session and
// StatementCache types to destroy them, and the header only declares those.
Conn::~Conn() = default;

errors::Result<std::unique_ptr<Conn>> Conn::Open(Dialect d, const Settings& settings) {
  // Needed only for the two handlers below, which remove it from the driver's text, since that
  // text can repeat parts of the connection string.
  const std::string& password =
      d == Dialect::kMySQL ? settings.MySQL.Password : settings.Postgres.Password;
  try {
    auto s = std::make_unique<soci::session>();
    std::string cs = ConnectionString(d, settings);
    switch (d) {
      case Dialect::kPostgres: {
        s->open(*soci::factory_postgresql(), cs);
        // Server notices ("relation already exists, skipping") go to the debug log, not stderr.
        auto* be = static_cast<soci::postgresql_session_backend*>(s->get_backend());
        PQsetNoticeProcessor(
            be->conn_, [](void*, const char* msg) { logger::Debugf("postgres: {}", msg); },
            nullptr);
        break;
      }
      case Dialect::kMySQL:
        s->open(*soci::factory_mysql(), cs);
        break;
      case Dialect::kSQLite:
        s->open(*soci::factory_sqlite3(), cs);
        {
          // Double-quoted names must always name columns: by default SQLite reads a quoted name
          // that matches no column as a text literal, which hides missing columns.
          auto* db = static_cast<soci::sqlite3_session_backend*>(s->get_backend())->conn_;
          // The 0 turns the setting off, and the null pointer means the resulting state is not
          // read back. DML covers queries and changes to rows, DDL covers table and index
          // definitions.
          sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
          sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        }
        // WAL lets readers run beside the writer; NORMAL syncs at checkpoints only.
        *s << "PRAGMA journal_mode=WAL";
        *s << "PRAGMA synchronous=NORMAL";
        break;
    }
    // Plain new is needed because the constructor is private, out of reach of make_unique.
    return std::unique_ptr<Conn>(new Conn(d, std::move(s)));
  } catch (const soci::soci_error& e) {
    return errors::Fail(errors::Error::New(ScrubSecret(DescribeFailure(d, e).text, password)));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(ScrubSecret(e.what(), password)));
  }
}

// Driver failures of an open connection pass through here so that a broken one is noted. healthy_
// only ever goes from true to false, so a later success does not make the connection usable again.
errors::Error Conn::Failure(const DriverFailure& f) {
  if (f.broken) healthy_ = false;
  return DatabaseError(f.text);
}

errors::Result<int64_t> Conn::Exec(const base::Context& ctx, const Sql& sql, Rows* rows,
                                   bool cache) {
  // A context that has already ended returns before the session is touched, so nothing is prepared
  // and healthy_ keeps its value.
  if (ctx.Done()) return errors::Fail(DatabaseError(ctx.Err()));
  const bool fetch = rows != nullptr;
  try {
    std::unique_ptr<Statement> once;
    Statement* st = nullptr;
    if (cache) {
      // The cached statement is looked up by both the SQL and `fetch`, so Drop in the handlers
      // below must be given the same pair.
      st = &statements_->Get(*session_, sql, fetch);
    } else {
      once = std::make_unique<Statement>(*session_, sql, fetch, false);
      st = once.get();
    }
    // Declared after `once`, so it is destroyed first: the callback is gone before a one-off
    // statement is released and before a handler runs.
    CancelGuard guard(ctx, dialect_, *session_);
    // Rows are collected in a local and moved out only after Run succeeds, so the caller's `rows`
    // is unchanged when the statement fails halfway.
    Rows read;
    int64_t n = st->Run(sql, fetch ? &read : nullptr);
    if (fetch) *rows = std::move(read);
    return n;
  } catch (const soci::soci_error& e) {
    // A statement that failed is prepared afresh next time (its plan may be stale).
    if (cache) statements_->Drop(sql, fetch);
    auto f = DescribeFailure(dialect_, e, session_.get());
    // An interrupted statement fails with the driver's own wording, so the context's reason
    // replaces it. f.broken is kept, since the connection may be lost all the same.
    if (ctx.Done()) f.text = ctx.Err();
    return errors::Fail(Failure(f));
  } catch (const std::exception& e) {
    if (cache) statements_->Drop(sql, fetch);
    // This path goes around Failure, so an exception that is not a soci_error leaves healthy_ as
    // it was. The soci_error handler has to stand first, because that type also derives from
    // std::exception.
    return errors::Fail(DatabaseError(e.what()));
  }
}

errors::Status Conn::ExecText(const base::Context& ctx, const std::string& text) {
  auto r = Exec(ctx, Sql{text, {}}, nullptr, false);
  if (!r) return errors::Fail(r.error());
  return {};
}

// Begin, Commit and Rollback act on this connection's session, so the statements of a transaction
// must run through the same Conn. They take no context, so a cancellation does not interrupt them.
errors::Status Conn::Begin() {
  try {
    session_->begin();
    return {};
  } catch (const soci::soci_error& e) {
    return errors::Fail(Failure(DescribeFailure(dialect_, e, session_.get())));
  }
}

errors::Status Conn::Commit() {
  try {
    session_->commit();
    return {};
  } catch (const soci::soci_error& e) {
    return errors::Fail(Failure(DescribeFailure(dialect_, e, session_.get())));
  }
}

// Returns nothing and does not throw on a driver failure, so it can be called while another error
// is being handled. Afterwards healthy() tells whether the connection can be used again.
void Conn::Rollback() {
  try {
    session_->rollback();
  } catch (const soci::soci_error& e) {
    // The failure only matters for whether the connection can be reused.
    (void)Failure(DescribeFailure(dialect_, e, session_.get()));
  }
}

}  // namespace store
