// The SQL statements the store runs, composed from a record's column declarations and from query
// documents. Pure functions: no connection is needed, so the query translation can be tested and
// fuzzed on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "service/store/columns.h"
#include "service/store/dialect.h"
#include "service/store/query_option.h"
#include "service/store/sql.h"

namespace store {

struct SelectPlan {
  Sql rows;   // the rows of the page
  Sql count;  // the number of matching rows (or groups); paging does not limit it
  std::vector<std::string> aggregate_names;  // output names holding aggregate numbers
  // The rows are selected with "*": their columns follow the table, not the statement, so a
  // prepared copy of the statement must not outlive a change of the table.
  bool star = false;
};

// The filter step (conditions, grouping, aggregation) and the page step (projection, ordering,
// paging) of `q` over the table `table_ref` (already quoted). With a record schema, projection
// and sort keys that are no column of it are dropped and no projection selects the schema's
// columns; without one (untyped rows) they are all quoted and no projection selects "*". The
// filter's time texts must already be rewritten (RewriteTimeRanges).
errors::Result<SelectPlan> BuildSelect(Dialect d, std::string_view table_ref, const Schema* schema,
                                       const QueryOption& q);

// The schema's columns, quoted, in declaration order.
std::vector<std::string> ColumnList(Dialect d, const Schema& schema);

// The WHERE clause of a filter (" WHERE ..." or "") with its values bound into `sql`.
errors::Result<std::string> WhereClause(Dialect d, const Value::Object& filter, Sql* sql);

// INSERT of every column of `row`.
Sql InsertSql(Dialect d, std::string_view table_ref, const Schema& schema, const Row& row);

// UPDATE of the columns whose `mask` entry is set (every column when `mask` is empty), except
// the primary key; the caller appends the WHERE clause. Empty text when nothing is to be set.
std::string UpdateSet(Dialect d, std::string_view table_ref, const Schema& schema, const Row& row,
                      const std::vector<bool>& mask, Sql* sql);

// CREATE TABLE with keys, unique and named indexes and column comments, as one or more
// statements to run in order.
std::vector<std::string> CreateTableSql(Dialect d, std::string_view project, std::string_view table,
                                        const Schema& schema);
// The definition of one column as written after its name in CREATE TABLE or ADD COLUMN.
std::string ColumnDefinition(Dialect d, const Column& c, bool adding);
// The statements that create the column's unique or named index, when it has one.
std::vector<std::string> IndexSql(Dialect d, std::string_view project, std::string_view table,
                                  const Column& c);
// The statement that creates an index over several columns of `schema` (with IF NOT EXISTS
// except under MySQL, which lacks it), and the index's name as the database knows it.
std::string CompositeIndexSql(Dialect d, std::string_view project, std::string_view table,
                              const Schema& schema, const Index& index);
std::string CompositeIndexName(Dialect d, std::string_view table, const Index& index);

}  // namespace store
