// DB: the relational store handle. One handle with one connection pool serves every request and
// task at once; each operation takes the caller's context, the project id and a table name.
// Under MySQL each project is a database, under PostgreSQL a schema of the configured database,
// under SQLite all projects share one set of tables.
//
// The operations work on rows of a column schema (Schema, Row, Rows); the typed forms over
// stored records (Record: TableName() and StoreFields()) are in store.h.
//
// Every failure is a response error: code 100030001 (status 400) with the driver's text for
// database failures; 404 "资源不存在" where a look-up by id finds no database or table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/store/columns.h"
#include "service/store/conn.h"
#include "service/store/dialect.h"
#include "service/store/driver_error.h"
#include "service/store/query_option.h"
#include "service/store/settings.h"

namespace store {

class Pool;
using TimeColumns = std::set<std::string, std::less<>>;

class DB {
 public:
  struct State;  // dialect, settings and the pool, shared by a handle and its transactions

  explicit DB(std::shared_ptr<State> state, Conn* pinned = nullptr);
  Dialect dialect() const;

  // --- projects and tables ---
  errors::Status CreateDB(const base::Context& ctx, std::string_view project);
  errors::Status DropDB(const base::Context& ctx, std::string_view project);
  // Creates the table from the schema when it is missing (and the project's database or schema
  // first, when that is missing).
  errors::Status CreateTable(const base::Context& ctx, std::string_view project,
                             std::string_view table, const Schema& schema);
  // Adds the schema's missing columns and indexes (creating the table when it is missing).
  errors::Status UpdateTable(const base::Context& ctx, std::string_view project,
                             std::string_view table, const Schema& schema);
  errors::Result<bool> HasTable(const base::Context& ctx, std::string_view project,
                                std::string_view table);
  errors::Error CheckErr(std::string_view project, const errors::Error& err) const;
  std::optional<std::string> GetField(std::string_view column) const;
  // Runs `fn` in one transaction: committed when it succeeds, rolled back otherwise. The handle
  // given to `fn` runs every operation inside the transaction.
  errors::Status Transaction(const base::Context& ctx,
                             const std::function<errors::Status(DB&)>& fn);

  // --- plain row operations (no recovery) ---
  // Insert; columns declared as set on insert get the current time when absent.
  errors::Result<int64_t> Create(const base::Context& ctx, std::string_view project,
                                 std::string_view table, const Schema& schema, Row row);
  // The row(s) whose `id` equals id: the schema's columns, or every column without a schema.
  errors::Result<Rows> Find(const base::Context& ctx, std::string_view project,
                            std::string_view table, const Schema* schema, std::string_view id);
  // A query document over the table (FindMany); `schema` null for untyped rows. Returns the count
  // when `withCount` or `withoutBody` asks for it, else 0.
  errors::Result<int64_t> FindMany(const base::Context& ctx, std::string_view project,
                                   std::string_view table, const Schema* schema,
                                   const QueryOption& q, Rows* out,
                                   const TimeColumns* time_columns = nullptr);
  errors::Result<int64_t> FindCount(const base::Context& ctx, std::string_view project,
                                    std::string_view table, const QueryOption& q);
  // Writes the columns whose mask entry is set (every column when the mask is empty).
  errors::Result<int64_t> Update(const base::Context& ctx, std::string_view project,
                                 std::string_view table, const Schema& schema, std::string_view id,
                                 const Row& row, const std::vector<bool>& mask);
  // Writes every column; inserts the row (with that id) when no row has that id.
  errors::Result<int64_t> Replace(const base::Context& ctx, std::string_view project,
                                  std::string_view table, const Schema& schema, std::string_view id,
                                  Row row);
  errors::Status Delete(const base::Context& ctx, std::string_view project, std::string_view table,
                        std::string_view id);
  // Rows matching the filter; an empty filter is refused rather than touching every row.
  errors::Result<int64_t> DeleteFilter(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const QueryOption& q);
  errors::Result<int64_t> UpdateMany(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const Schema& schema, const Row& row,
                                     const std::vector<bool>& mask, const QueryOption& q);

  // --- operations with recovery ---
  errors::Result<int64_t> Save(const base::Context& ctx, std::string_view project,
                               std::string_view table, const Schema& schema, const Row& row);
  errors::Result<Rows> FindByID(const base::Context& ctx, std::string_view project,
                                std::string_view table, const Schema* schema, std::string_view id);
  errors::Result<int64_t> FindFilter(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const Schema* schema,
                                     const QueryOption& q, Rows* out,
                                     const TimeColumns* time_columns = nullptr);
  errors::Result<int64_t> Count(const base::Context& ctx, std::string_view project,
                                std::string_view table, const Schema* schema, const QueryOption& q);
  errors::Result<int64_t> UpdateByID(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const Schema& schema,
                                     std::string_view id, const Row& row,
                                     const std::vector<bool>& mask);
  errors::Result<int64_t> ReplaceByID(const base::Context& ctx, std::string_view project,
                                      std::string_view table, const Schema& schema,
                                      std::string_view id, const Row& row);
  errors::Result<int64_t> UpdateFilter(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const Schema& schema, const Row& row,
                                       const std::vector<bool>& mask, const QueryOption& q);
  // No recovery: a failure is returned as the database error.
  errors::Status DeleteByID(const base::Context& ctx, std::string_view project,
                            std::string_view table, std::string_view id) {
    return Delete(ctx, project, table, id);
  }

  // --- typed operations over stored records (defined in db_typed.h) ---
  template <Record R>
  errors::Result<int64_t> Save(const base::Context& ctx, std::string_view project,
                               std::string_view table, const R& record);
  template <Record R>
  errors::Result<int64_t> Create(const base::Context& ctx, std::string_view project,
                                 std::string_view table, const R& record);
  // Fills `record` from the row with that id; a missing row leaves it unchanged (callers check
  // its id).
  template <Record R>
  errors::Status FindByID(const base::Context& ctx, std::string_view project,
                          std::string_view table, std::string_view id, R* record);
  template <Record R>
  errors::Status Find(const base::Context& ctx, std::string_view project, std::string_view table,
                      std::string_view id, R* record);
  template <Record R>
  errors::Result<int64_t> FindFilter(const base::Context& ctx, std::string_view project,
                                     std::string_view table, std::vector<R>* records,
                                     const QueryOption& q);
  // FindFilter whose time-range rewriting applies to `time_columns` instead of the fixed names.
  template <Record R>
  errors::Result<int64_t> FindFilterTable(const base::Context& ctx, std::string_view project,
                                          std::string_view table, std::vector<R>* records,
                                          const QueryOption& q, const TimeColumns& time_columns);
  template <Record R>
  errors::Result<int64_t> FindMany(const base::Context& ctx, std::string_view project,
                                   std::string_view table, std::vector<R>* records,
                                   const QueryOption& q);
  template <Record R>
  errors::Result<int64_t> Count(const base::Context& ctx, std::string_view project,
                                std::string_view table, const QueryOption& q);
  // The record's non-empty fields (UpdateByID) or all of them (ReplaceByID) to the row `id`.
  template <Record R>
  errors::Result<int64_t> UpdateByID(const base::Context& ctx, std::string_view project,
                                     std::string_view table, std::string_view id, const R& record);
  template <Record R>
  errors::Result<int64_t> Update(const base::Context& ctx, std::string_view project,
                                 std::string_view table, std::string_view id, const R& record);
  template <Record R>
  errors::Result<int64_t> ReplaceByID(const base::Context& ctx, std::string_view project,
                                      std::string_view table, std::string_view id, const R& record);
  template <Record R>
  errors::Result<int64_t> Replace(const base::Context& ctx, std::string_view project,
                                  std::string_view table, std::string_view id, const R& record);
  // By the record's own key: plain (…One) and with recovery (…Model).
  template <Record R>
  errors::Result<int64_t> UpdateOne(const base::Context& ctx, std::string_view project,
                                    std::string_view table, const R& record);
  template <Record R>
  errors::Result<int64_t> UpdateModel(const base::Context& ctx, std::string_view project,
                                      std::string_view table, const R& record);
  template <Record R>
  errors::Result<int64_t> ReplaceOne(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const R& record);
  template <Record R>
  errors::Result<int64_t> ReplaceModel(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const R& record);
  // By filter: plain (…Many) and with recovery (…Filter).
  template <Record R>
  errors::Result<int64_t> UpdateMany(const base::Context& ctx, std::string_view project,
                                     std::string_view table, const R& record, const QueryOption& q);
  template <Record R>
  errors::Result<int64_t> UpdateFilter(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const R& record,
                                       const QueryOption& q);
  template <Record R>
  errors::Result<int64_t> ReplaceMany(const base::Context& ctx, std::string_view project,
                                      std::string_view table, const R& record,
                                      const QueryOption& q);
  template <Record R>
  errors::Result<int64_t> ReplaceFilter(const base::Context& ctx, std::string_view project,
                                        std::string_view table, const R& record,
                                        const QueryOption& q);
  template <Record R>
  errors::Status CreateTable(const base::Context& ctx, std::string_view project,
                             std::string_view table) {
    return CreateTable(ctx, project, table, R::StoreFields().schema());
  }
  template <Record R>
  errors::Status UpdateTable(const base::Context& ctx, std::string_view project,
                             std::string_view table) {
    return UpdateTable(ctx, project, table, R::StoreFields().schema());
  }

  // Runs `fn` with a connection: the transaction's, or one lent by the pool.
  errors::Status WithConn(const base::Context& ctx, const std::function<errors::Status(Conn&)>& fn);
  // Runs one statement on `conn`, logging it as the settings ask; `cache` as Conn::Exec.
  errors::Result<int64_t> Run(Conn& conn, const base::Context& ctx, const Sql& sql,
                              Rows* rows = nullptr, bool cache = true);

 private:
  errors::Result<std::string> Ref(std::string_view project, std::string_view table) const;
  errors::Status RunDDL(const base::Context& ctx, Conn& conn,
                        const std::vector<std::string>& statements);
  // Appends the statements that create the schema's multi-column indexes the table lacks.
  errors::Status MissingIndexes(Conn& c, const base::Context& ctx, std::string_view project,
                                std::string_view table, const Schema& schema,
                                std::vector<std::string>* statements);

  std::shared_ptr<State> state_;
  Conn* pinned_;  // the transaction's connection, or null
};

// The handle and its clean-up (closes the pool).
struct Opened {
  std::shared_ptr<DB> db;
  std::function<void()> cleanup;
};

// Opens the store: "unknown db" for an unsupported DBType; the driver's text when the database
// cannot be reached (the password never appears in it).
errors::Result<Opened> NewDB(const Settings& settings);

}  // namespace store

#include "service/store/db_typed.h"  // IWYU pragma: export
