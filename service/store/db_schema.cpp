// DB: project databases and schemas, table creation, added columns and transactions.
#include "service/store/db.h"

#include <algorithm>
#include <cctype>

#include "logger/logger.h"
#include "service/store/db_state.h"
#include "service/store/plan.h"

namespace store {
namespace {

errors::Error InvalidProject() { return DatabaseError("invalid project id"); }

// Also compares index names in MissingIndexes. Were "UserName" and "username" taken as different
// under MySQL, UpdateTable would try to add a column that exists. The sizes are compared first
// because this form of std::equal reads as many characters of `b` as `a` has.
bool SameColumn(Dialect d, std::string_view a, std::string_view b) {
  if (d != Dialect::kMySQL) return a == b;
  // MySQL column names are case-insensitive.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be; hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Under SQLite this succeeds without doing anything, because projects have no database of their
// own. Elsewhere IF NOT EXISTS lets the call be repeated.
errors::Status DB::CreateDB(const base::Context& ctx, std::string_view project) {
  Dialect d = state_->dialect;
  if (d == Dialect::kSQLite) return {};
  if (!ValidProject(project)) return errors::Fail(InvalidProject());
  // The result of QuoteIdent is dereferenced unchecked, which relies on ValidProject having
  // accepted the name just before.
  std::string name = *QuoteIdent(d, project);
  std::string text = d == Dialect::kPostgres ? "CREATE SCHEMA IF NOT EXISTS " + name + ";"
                                             : "CREATE DATABASE IF NOT EXISTS " + name +
                                                   " DEFAULT CHARACTER SET = `utf8mb4`;";
  return WithConn(ctx, [&](Conn& c) -> errors::Status {
    auto r = Run(c, ctx, Sql{text, {}}, nullptr, false);
    if (!r) return errors::Fail(r.error());
    logger::Infof("数据库不存在，已创建: {}", name);
    return {};
  });
}

errors::Status DB::DropDB(const base::Context& ctx, std::string_view project) {
  Dialect d = state_->dialect;
  // All projects share the SQLite tables, so there is nothing to drop for one project alone;
  // success here does not mean that its rows are gone.
  if (d == Dialect::kSQLite) return {};
  if (!ValidProject(project)) return errors::Fail(InvalidProject());
  std::string name = *QuoteIdent(d, project);
  // PostgreSQL refuses to drop a schema that still holds tables unless CASCADE is given; MySQL
  // drops a database together with its tables.
  std::string text = d == Dialect::kPostgres ? "DROP SCHEMA IF EXISTS " + name + " CASCADE;"
                                             : "DROP DATABASE IF EXISTS " + name + ";";
  return WithConn(ctx, [&](Conn& c) -> errors::Status {
    auto r = Run(c, ctx, Sql{text, {}}, nullptr, false);
    if (!r) return errors::Fail(r.error());
    return {};
  });
}

// Asks the catalogue instead of touching the table. A project whose database does not exist
// therefore gives false and not an error, and CreateTable learns of the missing database from its
// own first statement.
errors::Result<bool> DB::HasTable(const base::Context& ctx, std::string_view project,
                                  std::string_view table) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  if (state_->dialect == Dialect::kSQLite) {
    sql.text = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = " +
               sql.Bind(std::string(table));
  } else {
    sql.text = "SELECT count(*) FROM information_schema.tables WHERE table_schema = " +
               sql.Bind(std::string(project));
    // The second value is bound in a statement of its own: within one expression C++ does not fix
    // which operand of + is evaluated first, so the project and table values could be bound in the
    // wrong order.
    sql.text += " AND table_name = " + sql.Bind(std::string(table));
  }
  bool found = false;
  auto s = WithConn(ctx, [&](Conn& c) -> errors::Status {
    Rows rows;
    auto r = Run(c, ctx, sql, &rows);
    if (!r) return errors::Fail(r.error());
    found = !rows.rows.empty() && ValueToInt(rows.rows[0][0]).value_or(0) > 0;
    return {};
  });
  if (!s) return errors::Fail(s.error());
  return found;
}

errors::Status DB::RunDDL(const base::Context& ctx, Conn& conn,
                          const std::vector<std::string>& statements) {
  // PostgreSQL and SQLite change schemas transactionally: a table appears with all its indexes
  // and comments or not at all. MySQL creates a table in one statement.
  bool own_tx = pinned_ == nullptr && statements.size() > 1;
  // Inside a caller's transaction no second one is begun, and a failure is left for that
  // transaction to roll back. A single statement needs no transaction around it.
  if (own_tx) {
    if (auto s = conn.Begin(); !s) return s;
  }
  for (const auto& text : statements) {
    auto r = Run(conn, ctx, Sql{text, {}}, nullptr, false);
    if (!r) {
      // Ends the transaction before the connection goes back, so its next user does not start
      // inside a failed one.
      if (own_tx) conn.Rollback();
      return errors::Fail(r.error());
    }
  }
  if (own_tx) return conn.Commit();
  return {};
}

// Tries the creation, makes the database if that was the obstacle, tries once more, and finally
// accepts a table that someone else created. The calls to HasTable and CreateDB stay outside the
// WithConn lambdas, so an unpinned handle does not need two connections at once.
errors::Status DB::CreateTable(const base::Context& ctx, std::string_view project,
                               std::string_view table, const Schema& schema) {
  Dialect d = state_->dialect;
  if (!TableRef(d, project, table))
    return errors::Fail(DatabaseError("invalid project or table name"));
  auto exists = HasTable(ctx, project, table);
  if (!exists) return errors::Fail(exists.error());
  // An existing table is accepted as it is; comparing its columns with the schema is the work of
  // UpdateTable.
  if (*exists) return {};
  auto statements = CreateTableSql(d, project, table, schema);
  // Dereferencing TableRef relies on the check at the top of the method.
  auto created_log = [&] { logger::Infof("数据表不存在，已创建: {}", *TableRef(d, project, table)); };
  auto s = WithConn(ctx, [&](Conn& c) { return RunDDL(ctx, c, statements); });
  if (s) {
    created_log();
    return s;
  }
  if (Classify(d, project, s.error()) == ErrorClass::kDBNotExist) {
    // Another request may be making the same database: its creation failing here is no failure
    // as long as the database is there for the second attempt.
    auto made = CreateDB(ctx, project);
    s = WithConn(ctx, [&](Conn& c) { return RunDDL(ctx, c, statements); });
    if (s) {
      created_log();
      return s;
    }
    // If the database is still missing on the second attempt, the failure to create it is the real
    // cause and is returned in place of the later error.
    if (!made && Classify(d, project, s.error()) == ErrorClass::kDBNotExist) return made;
  }
  // Another request may have created the table meanwhile (the losing creation fails with a
  // duplicate key under PostgreSQL).
  if (auto again = HasTable(ctx, project, table); again && *again) return {};
  return s;
}

// Just collects statements; the caller runs them. It works on the connection passed in because
// UpdateTable calls it while already holding one.
errors::Status DB::MissingIndexes(Conn& c, const base::Context& ctx, std::string_view project,
                                  std::string_view table, const Schema& schema,
                                  std::vector<std::string>* statements) {
  Dialect d = state_->dialect;
  if (schema.indexes.empty()) return {};
  Rows present;
  if (d == Dialect::kMySQL) {
    // No CREATE INDEX IF NOT EXISTS in MySQL: ask which of the indexes the table has.
    Sql list;
    list.text = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                "table_schema = " + list.Bind(std::string(project));
    list.text += " AND table_name = " + list.Bind(std::string(table));
    auto r = Run(c, ctx, list, &present);
    if (!r) return errors::Fail(r.error());
  }
  // Outside MySQL `present` stays empty, so a statement is added for each index and has to
  // tolerate an index that exists.
  for (const auto& index : schema.indexes) {
    std::string name = CompositeIndexName(d, table, index);
    bool exists = std::any_of(present.rows.begin(), present.rows.end(), [&](const Row& row) {
      return !row.empty() && row[0].IsString() && SameColumn(d, row[0].AsString(), name);
    });
    if (!exists) statements->push_back(CompositeIndexSql(d, project, table, schema, index));
  }
  return {};
}

// Compares the schema with the catalogue and adds what is missing; columns are neither dropped nor
// altered. With a schema of id, name and age over a table that has id and name, one ALTER TABLE
// for age results, followed by the index statements.
errors::Status DB::UpdateTable(const base::Context& ctx, std::string_view project,
                               std::string_view table, const Schema& schema) {
  Dialect d = state_->dialect;
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  auto exists = HasTable(ctx, project, table);
  if (!exists) return errors::Fail(exists.error());
  // A table made from the schema has all its columns already, so nothing is left to compare.
  if (!*exists) return CreateTable(ctx, project, table, schema);
  Sql list;
  if (d == Dialect::kSQLite) {
    list.text = "SELECT name FROM pragma_table_info(" + list.Bind(std::string(table)) + ")";
  } else {
    // PostgreSQL answers names as sql_identifier, which the driver does not read as text.
    std::string name = d == Dialect::kPostgres ? "CAST(column_name AS text)" : "column_name";
    list.text = "SELECT " + name + " FROM information_schema.columns WHERE table_schema = " +
                list.Bind(std::string(project));
    list.text += " AND table_name = " + list.Bind(std::string(table));
  }
  return WithConn(ctx, [&](Conn& c) -> errors::Status {
    Rows rows;
    auto r = Run(c, ctx, list, &rows);
    if (!r) return errors::Fail(r.error());
    std::vector<std::string> statements;
    for (const auto& col : schema.columns) {
      bool present = std::any_of(rows.rows.begin(), rows.rows.end(), [&](const Row& row) {
        return !row.empty() && row[0].IsString() && SameColumn(d, row[0].AsString(), col.name);
      });
      if (present) continue;
      statements.push_back("ALTER TABLE " + *ref + " ADD COLUMN " + *QuoteIdent(d, col.name) + " " +
                           ColumnDefinition(d, col, true));
      if (d == Dialect::kMySQL) {
        // MySQL has no CREATE INDEX IF NOT EXISTS: only the indexes of new columns are added.
        auto idx = IndexSql(d, project, table, col);
        statements.insert(statements.end(), idx.begin(), idx.end());
      }
    }
    // Here the index statements are made for existing columns as well, so an index missing from an
    // old column is also added. They come after the ALTER statements because an index can be built
    // just on a column that exists.
    if (d != Dialect::kMySQL) {
      for (const auto& col : schema.columns) {
        auto idx = IndexSql(d, project, table, col);
        statements.insert(statements.end(), idx.begin(), idx.end());
      }
    }
    if (auto s = MissingIndexes(c, ctx, project, table, schema, &statements); !s) return s;
    // Unless the handle is pinned, each statement takes effect by itself: a failure stops the loop
    // but keeps the columns added so far, and the next call finds them present.
    for (const auto& text : statements) {
      auto done = Run(c, ctx, Sql{text, {}}, nullptr, false);
      if (!done) return errors::Fail(done.error());
    }
    return {};
  });
}

// Holds one lease for the whole of `fn`. Operations must go through the handle passed to `fn`;
// those on the original handle would use another connection and be neither committed nor rolled
// back with it.
errors::Status DB::Transaction(const base::Context& ctx,
                               const std::function<errors::Status(DB&)>& fn) {
  // A nested call joins the outer transaction: it commits nothing itself, and its error undoes the
  // work just when the outer function passes it on.
  if (pinned_ != nullptr) return fn(*this);
  auto lease = state_->pool->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  Conn& conn = **lease;
  if (auto s = conn.Begin(); !s) return s;
  DB tx(state_, &conn);
  auto s = fn(tx);
  if (!s) {
    conn.Rollback();
    return s;
  }
  // A failed commit is returned as the result, so success means that the changes were committed.
  return conn.Commit();
}

}  // namespace store
