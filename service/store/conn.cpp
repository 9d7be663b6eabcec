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
#include "service/store/driver_error.h"

namespace store {
namespace {

// Storage of one bound value; SOCI keeps references to it until the statement ends.
struct Bound {
  soci::indicator ind = soci::i_ok;
  std::string s;
  long long i = 0;
  double f = 0;
};

void BindValue(soci::statement& st, const Value& v, Bound& b) {
  if (v.IsNull() || v.IsList() || v.IsObject()) {
    b.ind = soci::i_null;
    st.exchange(soci::use(b.s, b.ind));
  } else if (v.IsBool()) {
    b.i = v.AsBool() ? 1 : 0;
    st.exchange(soci::use(b.i));
  } else if (v.IsInt()) {
    b.i = v.AsInt();
    st.exchange(soci::use(b.i));
  } else if (v.IsDouble()) {
    double d = v.AsDouble();
    // Whole numbers bind as integers, so that "5" and not "5.000000" meets a text column.
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9e15 && d < 9e15) {
      b.i = static_cast<long long>(d);
      st.exchange(soci::use(b.i));
    } else {
      b.f = d;
      st.exchange(soci::use(b.f));
    }
  } else {
    // Texts as they are; times as local "YYYY-MM-DD hh:mm:ss", the form every dialect stores.
    b.s = v.IsTime() ? util::FormatDateTime(v.AsTime()) : v.AsString();
    st.exchange(soci::use(b.s));
  }
}

Value CellValue(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return Value();
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return Value(r.get<std::string>(i));
    case soci::dt_double:
      return Value(r.get<double>(i));
    case soci::dt_integer:
      return Value(static_cast<int64_t>(r.get<int>(i)));
    case soci::dt_long_long:
      return Value(static_cast<int64_t>(r.get<long long>(i)));
    case soci::dt_unsigned_long_long:
      return Value(static_cast<int64_t>(r.get<unsigned long long>(i)));
    case soci::dt_date: {
      // Times are stored as local wall-clock times.
      std::tm tm = r.get<std::tm>(i);
      tm.tm_isdst = -1;
      return Value(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    }
    default:
      return Value();
  }
}

// Interrupts the running statement when the context is cancelled.
class CancelGuard {
 public:
  CancelGuard(const util::Context& ctx, Dialect d, soci::session& s) {
    std::stop_token token = ctx.StopToken();
    if (!token.stop_possible()) return;
    if (d == Dialect::kPostgres) {
      PGconn* c = static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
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
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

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
  auto seconds = [](std::string v) {
    if (!v.empty() && v.back() == 's') v.pop_back();
    return v.find_first_not_of("0123456789") == std::string::npos && !v.empty() && v != "0"
               ? v
               : std::string();
  };
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find('&', start);
    std::string kv = params.substr(start, end - start);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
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
      std::string out = fmt::format("host={} port={} user={} dbname={} password={}",
                                    Quoted(p.Host, '\''), p.Port, Quoted(p.User, '\''),
                                    Quoted(p.DBName, '\''), Quoted(p.Password, '\''));
      if (!p.SSLMode.empty()) out += " sslmode=" + Quoted(p.SSLMode, '\'');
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

Conn::Conn(Dialect d, std::unique_ptr<soci::session> s) : dialect_(d), session_(std::move(s)) {}
Conn::~Conn() = default;

errors::Result<std::unique_ptr<Conn>> Conn::Open(Dialect d, const Settings& settings) {
  const std::string& password =
      d == Dialect::kMySQL ? settings.MySQL.Password : settings.Postgres.Password;
  try {
    auto s = std::make_unique<soci::session>();
    std::string cs = ConnectionString(d, settings);
    switch (d) {
      case Dialect::kPostgres:
        s->open(*soci::factory_postgresql(), cs);
        break;
      case Dialect::kMySQL:
        s->open(*soci::factory_mysql(), cs);
        break;
      case Dialect::kSQLite:
        s->open(*soci::factory_sqlite3(), cs);
        // WAL lets readers run beside the writer; NORMAL syncs at checkpoints only.
        *s << "PRAGMA journal_mode=WAL";
        *s << "PRAGMA synchronous=NORMAL";
        break;
    }
    return std::unique_ptr<Conn>(new Conn(d, std::move(s)));
  } catch (const soci::soci_error& e) {
    return errors::Fail(errors::Error::New(ScrubSecret(DescribeFailure(d, e).text, password)));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(ScrubSecret(e.what(), password)));
  }
}

errors::Error Conn::Failure(const DriverFailure& f) {
  if (f.broken) healthy_ = false;
  return DatabaseError(f.text);
}

errors::Result<int64_t> Conn::Exec(const util::Context& ctx, const Sql& sql, Rows* rows) {
  if (ctx.Done()) return errors::Fail(DatabaseError(ctx.Err()));
  try {
    soci::row row;
    soci::statement st(*session_);
    if (rows) st.exchange(soci::into(row));
    std::deque<Bound> bound(sql.args.size());
    for (size_t i = 0; i < sql.args.size(); ++i) BindValue(st, sql.args[i], bound[i]);
    st.alloc();
    st.prepare(sql.text, soci::details::st_one_time_query);
    st.define_and_bind();
    CancelGuard guard(ctx, dialect_, *session_);
    bool got = st.execute(true);
    if (rows) {
      if (got) {
        rows->names.clear();
        for (size_t i = 0; i < row.size(); ++i) rows->names.push_back(row.get_properties(i).get_name());
      }
      while (got) {
        Row r;
        r.reserve(row.size());
        for (size_t i = 0; i < row.size(); ++i) r.push_back(CellValue(row, i));
        rows->rows.push_back(std::move(r));
        got = st.fetch();
      }
      return static_cast<int64_t>(rows->rows.size());
    }
    return st.get_affected_rows();
  } catch (const soci::soci_error& e) {
    auto f = DescribeFailure(dialect_, e, session_.get());
    if (ctx.Done()) f.text = ctx.Err();
    return errors::Fail(Failure(f));
  } catch (const std::exception& e) {
    return errors::Fail(DatabaseError(e.what()));
  }
}

errors::Status Conn::ExecText(const util::Context& ctx, const std::string& text) {
  auto r = Exec(ctx, Sql{text, {}});
  if (!r) return errors::Fail(r.error());
  return {};
}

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

void Conn::Rollback() {
  try {
    session_->rollback();
  } catch (const soci::soci_error& e) {
    // The failure only matters for whether the connection can be reused.
    (void)Failure(DescribeFailure(dialect_, e, session_.get()));
  }
}

}  // namespace store
