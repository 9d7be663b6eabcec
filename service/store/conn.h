// One database connection: opening it for a dialect, running a statement on it with its values
// bound, reading the rows, and turning the driver's failures into error values whose text never
// carries SQL or a password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/store/columns.h"
#include "service/store/dialect.h"
#include "service/store/settings.h"
#include "service/store/sql.h"

namespace soci {
class session;
}

namespace store {

class StatementCache;

// Rows read by a query: the column names and one Row per result row.
struct Rows {
  std::vector<std::string> names;
  std::vector<Row> rows;
};

// The driver-level text of a failure, in the form the error classification reads:
// PostgreSQL "ERROR: <message> (SQLSTATE <code>)", MySQL "Error <number>: <message>", SQLite the
// engine's message. `broken` is set when the connection can no longer be used.
struct DriverFailure {
  std::string text;
  bool broken = false;
};

class Conn {
 public:
  // Opens a connection; the failure text carries the driver's reason but never the password.
  static errors::Result<std::unique_ptr<Conn>> Open(Dialect d, const Settings& settings);
  ~Conn();

  Dialect dialect() const { return dialect_; }
  soci::session& session() { return *session_; }

  // Runs `sql`; with `rows`, reads every result row into it. Returns the number of rows
  // affected (or read). With `cache`, the statement is prepared once per connection and reused;
  // one-off statements (table definitions) pass false. A cancellation of `ctx` while the
  // statement runs interrupts it (PostgreSQL and SQLite). Failures are wrapped under the
  // database code (100030001, status 400).
  errors::Result<int64_t> Exec(const base::Context& ctx, const Sql& sql, Rows* rows = nullptr,
                               bool cache = true);
  // Runs a statement without values.
  errors::Status ExecText(const base::Context& ctx, const std::string& text);

  errors::Status Begin();
  errors::Status Commit();
  void Rollback();

  // False once a failure showed the connection is lost.
  bool healthy() const { return healthy_; }

 private:
  Conn(Dialect d, std::unique_ptr<soci::session> s);
  errors::Error Failure(const DriverFailure& f);

  Dialect dialect_;
  std::unique_ptr<soci::session> session_;
  std::unique_ptr<StatementCache> statements_;  // destroyed before the session
  bool healthy_ = true;
};

// The SOCI connection string of the settings' dialect (exposed for tests).
std::string ConnectionString(Dialect d, const Settings& settings);

// Wraps a driver failure text under the database code (100030001, status 400).
errors::Error DatabaseError(std::string text);

}  // namespace store
