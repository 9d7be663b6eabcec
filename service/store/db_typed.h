// The typed forms of the store's operations: each converts a stored record to a row of its
// declared columns (or rows back to records) and calls the row operation of the same name.
// Included by db.h.
#pragma once

namespace store {

namespace typed_detail {

// Each typed operation takes the column list of R from R::StoreFields() and hands the work to the
// overload of DB that deals in plain rows. Writes turn the record into a row with ToRow, and the
// update forms add a mask computed from the record. Reads pass R's schema down and turn the
// returned rows back into records, matching columns by the names that came with them. Errors from
// the row operation are passed up before any output record is touched. The forms that take no id
// read it from the record's key column and go through the typed form that does.
template <Record R>
void ToRecords(const Rows& rows, std::vector<R>* records) {
  // Earlier contents are dropped, so a caller that reuses a vector gets this result alone and not
  // an appended one.
  records->clear();
  records->reserve(rows.rows.size());
  const auto& fields = R::StoreFields();
  // The column names are resolved to fields once for the whole result, and the loop reuses that
  // mapping for each row.
  const std::vector<int> columns = fields.Columns(rows.names);
  for (const auto& row : rows.rows) {
    // A new value-initialised record per row keeps values of the previous row from carrying over
    // into fields this row does not fill.
    R r{};
    fields.FromRow(columns, row, &r);
    records->push_back(std::move(r));
  }
}

// Gives the record's key as text, for the forms that take no separate id. The whole record is
// converted to a row and the cell at the schema's key position is read, so the row's cells must
// stand in schema order.
template <Record R>
std::string KeyOf(const R& record) {
  const auto& f = R::StoreFields();
  int key = f.schema().Key();
  // A negative position means the schema declares no key column. The result is then an empty id,
  // not an error, and the caller passes it on as it is.
  if (key < 0) return "";
  return f.ToRow(record)[key].Text();
}

}  // namespace typed_detail

// The schema and the row come from the same StoreFields object, which keeps the cells and the
// column descriptions in step.
template <Record R>
errors::Result<int64_t> DB::Save(const base::Context& ctx, std::string_view project,
                                 std::string_view table, const R& record) {
  const auto& f = R::StoreFields();
  return Save(ctx, project, table, f.schema(), f.ToRow(record));
}

// Converts like Save but calls the row form of Create, the same one DB::Replace uses to insert a
// row it did not find.
template <Record R>
errors::Result<int64_t> DB::Create(const base::Context& ctx, std::string_view project,
                                   std::string_view table, const R& record) {
  const auto& f = R::StoreFields();
  return Create(ctx, project, table, f.schema(), f.ToRow(record));
}

// R's schema is passed by pointer to the row form, and the first returned row is decoded into the
// record.
template <Record R>
errors::Status DB::FindByID(const base::Context& ctx, std::string_view project,
                            std::string_view table, std::string_view id, R* record) {
  auto rows = FindByID(ctx, project, table, &R::StoreFields().schema(), id);
  if (!rows) return errors::Fail(rows.error());
  // A successful call that yields no rows leaves the record as the caller passed it and still
  // returns success. Rows after the first are ignored.
  if (!rows->rows.empty()) R::StoreFields().FromRow(rows->names, rows->rows[0], record);
  return {};
}

// Differs from the typed FindByID only in the row operation it calls; an empty successful result
// is treated the same way.
template <Record R>
errors::Status DB::Find(const base::Context& ctx, std::string_view project, std::string_view table,
                        std::string_view id, R* record) {
  auto rows = Find(ctx, project, table, &R::StoreFields().schema(), id);
  if (!rows) return errors::Fail(rows.error());
  if (!rows->rows.empty()) R::StoreFields().FromRow(rows->names, rows->rows[0], record);
  return {};
}

// Rows are collected in a local buffer and converted only after success, so on an error the
// caller's vector keeps its old contents. The number returned is the row operation's own count,
// not records->size().
template <Record R>
errors::Result<int64_t> DB::FindFilter(const base::Context& ctx, std::string_view project,
                                       std::string_view table, std::vector<R>* records,
                                       const QueryOption& q) {
  Rows rows;
  auto n = FindFilter(ctx, project, table, &R::StoreFields().schema(), q, &rows);
  if (!n) return n;
  typed_detail::ToRecords(rows, records);
  return n;
}

// Runs the same row operation as FindFilter, with the caller's time columns as an extra argument.
// They are passed by address, so they need to live only as long as the call as far as this wrapper
// is concerned.
template <Record R>
errors::Result<int64_t> DB::FindFilterTable(const base::Context& ctx, std::string_view project,
                                            std::string_view table, std::vector<R>* records,
                                            const QueryOption& q, const TimeColumns& time_columns) {
  Rows rows;
  auto n = FindFilter(ctx, project, table, &R::StoreFields().schema(), q, &rows, &time_columns);
  if (!n) return n;
  typed_detail::ToRecords(rows, records);
  return n;
}

// Same buffering and error rule as FindFilter, over the row form of FindMany.
template <Record R>
errors::Result<int64_t> DB::FindMany(const base::Context& ctx, std::string_view project,
                                     std::string_view table, std::vector<R>* records,
                                     const QueryOption& q) {
  Rows rows;
  auto n = FindMany(ctx, project, table, &R::StoreFields().schema(), q, &rows);
  if (!n) return n;
  typed_detail::ToRecords(rows, records);
  return n;
}

// No argument mentions R, so it cannot be deduced and callers must name it, as in Count<R>(...).
// It serves only to supply the schema.
template <Record R>
errors::Result<int64_t> DB::Count(const base::Context& ctx, std::string_view project,
                                  std::string_view table, const QueryOption& q) {
  return Count(ctx, project, table, &R::StoreFields().schema(), q);
}

// NonEmptyMask is computed from the same record as the row, and tells the row form which columns
// to write. A field the mask leaves out is therefore not a way to clear a stored value; the
// replace forms pass no such mask.
template <Record R>
errors::Result<int64_t> DB::UpdateByID(const base::Context& ctx, std::string_view project,
                                       std::string_view table, std::string_view id,
                                       const R& record) {
  const auto& f = R::StoreFields();
  return UpdateByID(ctx, project, table, f.schema(), id, f.ToRow(record), f.NonEmptyMask(record));
}

// When the mask leaves nothing to set, the row form returns 0 without running a statement.
template <Record R>
errors::Result<int64_t> DB::Update(const base::Context& ctx, std::string_view project,
                                   std::string_view table, std::string_view id, const R& record) {
  const auto& f = R::StoreFields();
  return Update(ctx, project, table, f.schema(), id, f.ToRow(record), f.NonEmptyMask(record));
}

// No mask goes along, so whether a field is empty plays no part in this call.
template <Record R>
errors::Result<int64_t> DB::ReplaceByID(const base::Context& ctx, std::string_view project,
                                        std::string_view table, std::string_view id,
                                        const R& record) {
  const auto& f = R::StoreFields();
  return ReplaceByID(ctx, project, table, f.schema(), id, f.ToRow(record));
}

// The row form overwrites the row's key cell with id, so a different key inside the record has no
// effect. It inserts the record when no row has that id.
template <Record R>
errors::Result<int64_t> DB::Replace(const base::Context& ctx, std::string_view project,
                                    std::string_view table, std::string_view id, const R& record) {
  const auto& f = R::StoreFields();
  return Replace(ctx, project, table, f.schema(), id, f.ToRow(record));
}

// The id is a temporary string that lives until the call ends, long enough for the string_view
// parameter. The key is read from the record, so the record must carry it.
template <Record R>
errors::Result<int64_t> DB::UpdateOne(const base::Context& ctx, std::string_view project,
                                      std::string_view table, const R& record) {
  return Update(ctx, project, table, typed_detail::KeyOf(record), record);
}

// Takes the id from the record as UpdateOne does, but goes through UpdateByID.
template <Record R>
errors::Result<int64_t> DB::UpdateModel(const base::Context& ctx, std::string_view project,
                                        std::string_view table, const R& record) {
  return UpdateByID(ctx, project, table, typed_detail::KeyOf(record), record);
}

// Goes through Replace, so a record whose key is not stored yet is inserted.
template <Record R>
errors::Result<int64_t> DB::ReplaceOne(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const R& record) {
  return Replace(ctx, project, table, typed_detail::KeyOf(record), record);
}

// Takes the id from the record as ReplaceOne does, but goes through ReplaceByID.
template <Record R>
errors::Result<int64_t> DB::ReplaceModel(const base::Context& ctx, std::string_view project,
                                         std::string_view table, const R& record) {
  return ReplaceByID(ctx, project, table, typed_detail::KeyOf(record), record);
}

// One record supplies the new values for all rows that q selects; the mask limits which of its
// columns are written.
template <Record R>
errors::Result<int64_t> DB::UpdateMany(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const R& record,
                                       const QueryOption& q) {
  const auto& f = R::StoreFields();
  return UpdateMany(ctx, project, table, f.schema(), f.ToRow(record), f.NonEmptyMask(record), q);
}

// Passes the same arguments as UpdateMany, to the row form of UpdateFilter.
template <Record R>
errors::Result<int64_t> DB::UpdateFilter(const base::Context& ctx, std::string_view project,
                                         std::string_view table, const R& record,
                                         const QueryOption& q) {
  const auto& f = R::StoreFields();
  return UpdateFilter(ctx, project, table, f.schema(), f.ToRow(record), f.NonEmptyMask(record), q);
}

// Shares the row form of UpdateMany. The empty mask in place of NonEmptyMask is the whole
// difference between replacing and updating here.
template <Record R>
errors::Result<int64_t> DB::ReplaceMany(const base::Context& ctx, std::string_view project,
                                        std::string_view table, const R& record,
                                        const QueryOption& q) {
  const auto& f = R::StoreFields();
  return UpdateMany(ctx, project, table, f.schema(), f.ToRow(record), {}, q);
}

// Relates to UpdateFilter as ReplaceMany does to UpdateMany: same row operation, empty mask.
template <Record R>
errors::Result<int64_t> DB::ReplaceFilter(const base::Context& ctx, std::string_view project,
                                          std::string_view table, const R& record,
                                          const QueryOption& q) {
  const auto& f = R::StoreFields();
  return UpdateFilter(ctx, project, table, f.schema(), f.ToRow(record), {}, q);
}

}  // namespace store
