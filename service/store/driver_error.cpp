// Database driver failures: description and classification.
#include "service/store/driver_error.h"

#include <charconv>

#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "service/store/conn.h"

namespace store {
namespace {

// Turns exceptions from SOCI into a short text plus a flag for a broken connection, and later
// reads such texts back to sort errors into classes. DescribeFailure picks the formatter for the
// dialect, which keeps the first line of the message and cuts quoted statement text. Classify
// recognises failures by the wording these formatters produce, so a change to either side must be
// matched in the other. CheckErr and IsMissingObject build on Classify.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Cuts `s` at the first occurrence of `marker`.
std::string CutAt(std::string s, std::string_view marker) {
  size_t at = s.find(marker);
  if (at != std::string::npos) s.erase(at);
  return s;
}

// For a message holding "ERROR:  relation "t" does not exist" and a LINE part, the result is:
// ERROR: relation "t" does not exist (SQLSTATE 42P01).
DriverFailure Postgres(const soci::postgresql_soci_error& e, soci::session* session) {
  // SOCI's message: "<what SOCI did>. Fatal error. ERROR:  <message>\nLINE 1: <statement>...".
  std::string msg = e.get_error_message();
  size_t at = msg.find("ERROR:");
  // The 6 skips "ERROR:" itself. Without that marker the first line of the whole message is used.
  std::string server = at == std::string::npos ? FirstLine(msg) : FirstLine(msg.substr(at + 6));
  size_t start = server.find_first_not_of(' ');
  server = start == std::string::npos ? "" : server.substr(start);
  // PostgreSQL puts a piece of the statement after these words, so a syntax error is reduced to
  // "syntax error".
  server = CutAt(server, " at or near ");
  server = CutAt(server, " at end of input");
  DriverFailure f;
  f.text = fmt::format("ERROR: {} (SQLSTATE {})", server, e.sqlstate());
  // Without a session the flag keeps its default. PQstatus reads the state libpq has recorded and
  // sends nothing to the server.
  if (session != nullptr) {
    auto* be = static_cast<soci::postgresql_session_backend*>(session->get_backend());
    f.broken = be == nullptr || PQstatus(be->conn_) != CONNECTION_OK;
  }
  return f;
}

DriverFailure MySQL(const soci::mysql_soci_error& e) {
  std::string msg = FirstLine(e.get_error_message());
  // A syntax error message quotes the statement after "near".
  msg = CutAt(msg, " near '");
  DriverFailure f;
  // Classify parses the number back out of this form, so "Error " must stay at the start.
  f.text = fmt::format("Error {}: {}", e.err_num_, msg);
  // Server gone away, lost connection, lost connection during a query.
  f.broken = e.err_num_ == 2006 || e.err_num_ == 2013 || e.err_num_ == 2055;
  return f;
}

DriverFailure SQLite(const soci::sqlite3_soci_error& e) {
  // SOCI prefixes the backend function: "sqlite3_statement_backend::prepare: <message>".
  std::string msg = FirstLine(e.get_error_message());
  size_t scope = msg.find("::");
  if (scope != std::string::npos) {
    // Searching from behind the "::" finds the colon that ends the function name. From
    // "sqlite3_statement_backend::prepare: no such table: t" this leaves "no such table: t", with
    // the later colon intact.
    size_t colon = msg.find(": ", scope + 2);
    if (colon != std::string::npos) msg = msg.substr(colon + 2);
  }
  // SQLite names the offending token in these messages, so the whole text is replaced to keep
  // statement text out.
  if (Contains(msg, "syntax error")) msg = "syntax error";
  if (Contains(msg, "unrecognized token")) msg = "unrecognized token";
  return DriverFailure{msg, false};
}

}  // namespace

// The concrete exception type is tested because SOCI can also throw its base soci_error, which
// carries no server code; such errors drop to the generic handling at the end. For PostgreSQL a
// non-null session must have been opened with that backend, since its backend pointer is cast
// without a check.
DriverFailure DescribeFailure(Dialect d, const soci::soci_error& e, soci::session* session) {
  if (d == Dialect::kPostgres) {
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e))
      return Postgres(*pg, session);
  }
  if (d == Dialect::kMySQL) {
    if (auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) return MySQL(*my);
  }
  if (d == Dialect::kSQLite) {
    if (auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) return SQLite(*lite);
  }
  DriverFailure f{FirstLine(e.get_error_message()), false};
  // With no driver error number to go by, SOCI's own category decides.
  f.broken = e.get_error_category() == soci::soci_error::connection_error;
  // A generic error can also come from a lost connection, so for PostgreSQL the connection state
  // is consulted as well.
  if (d == Dialect::kPostgres && session != nullptr) {
    auto* be = static_cast<soci::postgresql_session_backend*>(session->get_backend());
    f.broken = f.broken || be == nullptr || PQstatus(be->conn_) != CONNECTION_OK;
  }
  return f;
}

std::string ScrubSecret(std::string text, std::string_view secret) {
  // An empty search string matches at every position, so the loop below would never end.
  if (secret.empty()) return text;
  // The 6 is the length of the mask. Resuming behind it means a secret made of asterisks cannot
  // match its own replacement. With the secret "ab", "x=ab;ab" is masked at 2, the search resumes
  // at 8 and finds the second match at 9.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
    text.replace(at, secret.size(), "******");
  }
  return text;
}

// A local static is built on first use, once even with several threads, and the same object is
// returned each time. The three functions below work alike.
const errors::Error& ErrDBNotExist() {
  static const errors::Error e = errors::Error::New("db not exist");
  return e;
}
const errors::Error& ErrTableNotExist() {
  static const errors::Error e = errors::Error::New("table not exist");
  return e;
}
const errors::Error& ErrUnknownColumn() {
  static const errors::Error e = errors::Error::New("Unknown column");
  return e;
}
const errors::Error& ErrCachePlan() {
  static const errors::Error e = errors::Error::New("cached plan must not change result type");
  return e;
}

ErrorClass Classify(Dialect d, std::string_view project, const errors::Error& err) {
  // An unset error is kOther, which lets CheckErr hand it back unchanged.
  if (!err) return ErrorClass::kOther;
  const std::string text = err.Text();
  switch (d) {
    case Dialect::kPostgres:
      // The project name is part of the match, so a missing schema of another name is not reported
      // as this project's.
      if (Contains(text,
                   fmt::format("ERROR: schema \"{}\" does not exist (SQLSTATE 3F000)", project))) {
        return ErrorClass::kDBNotExist;
      }
      // Two separate searches are needed because the relation's name stands between the phrases.
      if (Contains(text, "ERROR: relation") && Contains(text, "does not exist (SQLSTATE 42P01)")) {
        return ErrorClass::kTableNotExist;
      }
      if (Contains(text, "ERROR: column") && Contains(text, "does not exist (SQLSTATE 42703)")) {
        return ErrorClass::kUnknownColumn;
      }
      if (Contains(text, "ERROR: cached plan must not change result type (SQLSTATE 0A000)")) {
        return ErrorClass::kCachePlan;
      }
      return ErrorClass::kOther;
    case Dialect::kMySQL: {
      // "Error <number>: <message>"
      if (!text.starts_with("Error ")) return ErrorClass::kOther;
      int number = 0;
      // Parsing starts after "Error " and stops at the colon: "Error 1146: ..." gives 1146. If no
      // digits follow, number stays 0 and the result is kOther.
      std::from_chars(text.data() + 6, text.data() + text.size(), number);
      if (number == 1049 && Contains(text, fmt::format("Unknown database '{}'", project))) {
        return ErrorClass::kDBNotExist;
      }
      if (number == 1146) return ErrorClass::kTableNotExist;
      if (number == 1054) return ErrorClass::kUnknownColumn;
      return ErrorClass::kOther;
    }
    case Dialect::kSQLite:
      // The SQLite text carries no error code, so wording alone decides, and kDBNotExist is not
      // returned for this dialect.
      if (Contains(text, "no such table:")) return ErrorClass::kTableNotExist;
      // SQLite words it differently by statement: an INSERT naming an unknown column reports "has
      // no column named".
      if (Contains(text, "no such column:") || Contains(text, "has no column named")) {
        return ErrorClass::kUnknownColumn;
      }
      return ErrorClass::kOther;
  }
  return ErrorClass::kOther;
}

// True for a missing table and for a missing schema or database of whatever name. Classify's table
// result does not depend on the project; the rest is tested by code alone, unlike kDBNotExist,
// which requires a given project's name.
bool IsMissingObject(Dialect d, const errors::Error& err) {
  if (!err) return false;
  if (Classify(d, "", err) == ErrorClass::kTableNotExist) return true;
  const std::string text = err.Text();
  if (d == Dialect::kPostgres) return Contains(text, "(SQLSTATE 3F000)");
  return d == Dialect::kMySQL && text.starts_with("Error 1049:");
}

// Recognised failures are replaced by the shared errors above, so the driver's text with its table
// or column name is dropped. Anything else is returned as it came.
errors::Error CheckErr(Dialect d, std::string_view project, const errors::Error& err) {
  switch (Classify(d, project, err)) {
    case ErrorClass::kDBNotExist:
      return ErrDBNotExist();
    case ErrorClass::kTableNotExist:
      return ErrTableNotExist();
    case ErrorClass::kUnknownColumn:
      return ErrUnknownColumn();
    case ErrorClass::kCachePlan:
      return ErrCachePlan();
    case ErrorClass::kOther:
      break;
  }
  return err;
}

}  // namespace store
