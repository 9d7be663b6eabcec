// DB: plain writes by id and by filter.
#include "service/store/db.h"

#include "service/store/db_state.h"
#include "service/store/plan.h"
#include "service/store/time_range.h"

namespace store {

// Builds and runs the update, replace and delete statements that address rows by id or by filter.
// Each method first resolves the table name, then composes a Sql whose text and bound values grow
// together, and only then borrows a connection through WithConn to run it, so a bad name or filter
// fails before a connection is used. Values are bound in the order their placeholders appear in
// the text. The filter-driven writes share FilterWhere, and Replace falls back to Create when the
// id is not stored.
errors::Result<int64_t> DB::Update(const base::Context& ctx, std::string_view project,
                                   std::string_view table, const Schema& schema,
                                   std::string_view id, const Row& row,
                                   const std::vector<bool>& mask) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  sql.text = UpdateSet(state_->dialect, *ref, schema, row, mask, &sql);
  // A result of 0 thus means either that there was nothing to set or that the statement affected
  // no row.
  if (sql.text.empty()) return 0;  // nothing to write
  // The id is bound after UpdateSet has bound the SET values, matching its place at the end of the
  // statement.
  sql.text += " WHERE " + KeyColumn(state_->dialect) + " = " + sql.Bind(std::string(id));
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

// Tries an update first and inserts only if no row has the id. The row is taken by value because
// its key cell is changed and it is finally moved into Create.
errors::Result<int64_t> DB::Replace(const base::Context& ctx, std::string_view project,
                                    std::string_view table, const Schema& schema,
                                    std::string_view id, Row row) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  // Forces the key to the requested id, so that an insert cannot store the row under another key.
  if (int key = schema.Key(); key >= 0) row[key] = Value(std::string(id));
  Sql update;
  update.text = UpdateSet(state_->dialect, *ref, schema, row, {}, &update);
  // The shared text stops before the placeholder, because each of the two statements has to bind
  // the id for itself.
  std::string where = " WHERE " + KeyColumn(state_->dialect) + " = ";
  update.text += where + update.Bind(std::string(id));
  Sql exists;
  exists.text = "SELECT count(*) FROM " + *ref + where + exists.Bind(std::string(id));
  int64_t affected = 0;
  bool insert = false;
  auto s = WithConn(ctx, [&](Conn& c) -> errors::Status {
    auto r = Run(c, ctx, update);
    if (!r) return errors::Fail(r.error());
    affected = *r;
    if (affected > 0) return {};
    // No row changed: either none has that id, or its values were already these.
    Rows rows;
    // Tells the two cases apart. With the row present but unchanged the count is 1, insert stays
    // false and 0 is returned; with no such row the count is 0 and Create follows.
    auto n = Run(c, ctx, exists, &rows);
    if (!n) return errors::Fail(n.error());
    // A missing result row or a count that cannot be read as a number is taken as 0, which leads
    // to the insert.
    insert = rows.rows.empty() || ValueToInt(rows.rows[0][0]).value_or(0) == 0;
    return {};
  });
  if (!s) return errors::Fail(s.error());
  // Runs after WithConn has returned, so Create is not nested inside the callback above. The
  // return value is then Create's.
  if (insert) return Create(ctx, project, table, schema, std::move(row));
  return affected;
}

// The affected count is dropped, so deleting an id that is not stored also succeeds.
errors::Status DB::Delete(const base::Context& ctx, std::string_view project,
                          std::string_view table, std::string_view id) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  sql.text = "DELETE FROM " + *ref + " WHERE " + KeyColumn(state_->dialect) + " = " +
             sql.Bind(std::string(id));
  return WithConn(ctx, [&](Conn& c) -> errors::Status {
    auto r = Run(c, ctx, sql);
    if (!r) return errors::Fail(r.error());
    return {};
  });
}

namespace {

// The WHERE clause of a filter-driven write; an empty filter is refused.
errors::Result<std::string> FilterWhere(Dialect d, const QueryOption& q, Sql* sql) {
  // Rewriting changes the filter in place, so it works on a copy and the caller's query stays as
  // it was.
  QueryOption rewritten = q;
  RewriteTimeRanges(rewritten.filter, util::Now());
  auto where = WhereClause(d, rewritten.filter, sql);
  if (!where) return errors::Fail(DatabaseError(where.error().Text()));
  // Without this check the statement would end after the table name or the SET list and apply to
  // every row.
  if (where->empty()) {
    return errors::Fail(DatabaseError("WHERE conditions required"));
  }
  return where;
}

}  // namespace

// The clause is joined directly to the table name, so it brings its own leading space and keyword.
errors::Result<int64_t> DB::DeleteFilter(const base::Context& ctx, std::string_view project,
                                         std::string_view table, const QueryOption& q) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  auto where = FilterWhere(state_->dialect, q, &sql);
  if (!where) return errors::Fail(where.error());
  sql.text = "DELETE FROM " + *ref + *where;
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

errors::Result<int64_t> DB::UpdateMany(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const Schema& schema, const Row& row,
                                       const std::vector<bool>& mask, const QueryOption& q) {
  auto ref = Ref(project, table);
  if (!ref) return errors::Fail(ref.error());
  Sql sql;
  std::string set = UpdateSet(state_->dialect, *ref, schema, row, mask, &sql);
  // This comes before the filter is looked at, so with nothing to set the result is 0 even for a
  // filter that FilterWhere would refuse.
  if (set.empty()) return 0;
  // Must follow UpdateSet: both bind into the same Sql, and the SET values come first in the text.
  auto where = FilterWhere(state_->dialect, q, &sql);
  if (!where) return errors::Fail(where.error());
  sql.text = set + *where;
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

}  // namespace store
