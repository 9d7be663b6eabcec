// DB: the operations the record stores use, with recovery. The plain operation runs first; when
// it fails, its error is classified: a missing database or table creates them (writes) or
// answers "nothing" (reads), a missing column adds the record's columns, a stale cached plan is
// retried. Only one retry follows a recovery.
#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/store/db.h"

namespace store {
namespace {

// The policy matters just for a missing database or table; missing columns and stale plans are
// handled alike under all four. kFind and kWrite differ in the response code alone.
enum class Policy {
  kSave,   // create database and table, then retry
  kFind,   // 404, code 100030002, "资源不存在"
  kList,   // no rows, count 0
  kWrite,  // 404, code 100030001, "资源不存在"
};

// `op` may run twice, so it must not use up what it captures. The second result is returned
// without being classified, which is what limits the retries to one. A first Save into a new
// project goes: insert fails, CreateDB, CreateTable, insert again.
template <typename T, typename Op>
errors::Result<T> WithRecovery(DB& db, const base::Context& ctx, std::string_view project,
                               std::string_view table, const Schema* schema, Policy policy,
                               const Op& op, T missing) {
  errors::Result<T> first = op();
  // Success returns before any classification, so the normal path costs no extra statement.
  if (first) return first;
  ErrorClass c = Classify(db.dialect(), project, first.error());
  if (c == ErrorClass::kDBNotExist || c == ErrorClass::kTableNotExist) {
    switch (policy) {
      case Policy::kSave:
        // A failure to make the database (another request making it at the same time) shows
        // again in CreateTable, which makes a missing database itself.
        if (c == ErrorClass::kDBNotExist) (void)db.CreateDB(ctx, project);
        // `schema` is dereferenced unchecked: kSave may be used just with a schema, as Save does
        // by passing the address of its reference.
        if (auto s = db.CreateTable(ctx, project, table, *schema); !s) {
          return errors::Fail(s.error());
        }
        return op();
      case Policy::kFind:
        return errors::Fail(errors::NewResponse(404, errors::kCodeNotFound, nullptr, "资源不存在"));
      case Policy::kList:
        // The value alone says "nothing"; an output such as FindFilter's `out` keeps what it held,
        // because the failed FindMany did not write to it.
        return missing;
      case Policy::kWrite:
        return errors::Fail(errors::NewResponse(404, errors::kCodeDatabase, nullptr, "资源不存在"));
    }
  }
  // Either sign is enough: the error's class, or kErrLackColumn found in its text.
  bool lacks_column = c == ErrorClass::kUnknownColumn ||
                      first.error().Text().find(kErrLackColumn) != std::string::npos;
  if (lacks_column) {
    // Without a schema there are no known columns to add, and `op` is simply tried once more.
    if (schema != nullptr) {
      if (auto s = db.UpdateTable(ctx, project, table, *schema); !s) {
        return errors::Fail(s.error());
      }
    }
    return op();
  }
  // A stale plan needs no repair of the table, so running the operation again is the whole
  // recovery.
  if (c == ErrorClass::kCachePlan) return op();
  // Failures of other kinds, such as a duplicate key, reach the caller unchanged.
  return first;
}

}  // namespace

errors::Result<int64_t> DB::Save(const base::Context& ctx, std::string_view project,
                                 std::string_view table, const Schema& schema, const Row& row) {
  // Create takes the row by value, so each attempt fills the insert times into a fresh copy and
  // the caller's row stays as it was.
  auto op = [&] { return Create(ctx, project, table, schema, row); };
  return WithRecovery<int64_t>(*this, ctx, project, table, &schema, Policy::kSave, op, 0);
}

// The 404 stands for a missing database or table. When the table exists but the id does not, the
// result is a success with no rows.
errors::Result<Rows> DB::FindByID(const base::Context& ctx, std::string_view project,
                                  std::string_view table, const Schema* schema,
                                  std::string_view id) {
  auto op = [&] { return Find(ctx, project, table, schema, id); };
  return WithRecovery<Rows>(*this, ctx, project, table, schema, Policy::kFind, op, Rows{});
}

errors::Result<int64_t> DB::FindFilter(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const Schema* schema,
                                       const QueryOption& q, Rows* out,
                                       const TimeColumns* time_columns) {
  auto op = [&] { return FindMany(ctx, project, table, schema, q, out, time_columns); };
  return WithRecovery<int64_t>(*this, ctx, project, table, schema, Policy::kList, op, 0);
}

// The schema plays no part in the count itself. It serves the recovery: when the filter names a
// column the table lacks, UpdateTable adds the schema's columns and the count runs again.
errors::Result<int64_t> DB::Count(const base::Context& ctx, std::string_view project,
                                  std::string_view table, const Schema* schema,
                                  const QueryOption& q) {
  auto op = [&] { return FindCount(ctx, project, table, q); };
  return WithRecovery<int64_t>(*this, ctx, project, table, schema, Policy::kList, op, 0);
}

// A missing table is not created, since it could hold no row to update; a missing column is added
// and the update repeated.
errors::Result<int64_t> DB::UpdateByID(const base::Context& ctx, std::string_view project,
                                       std::string_view table, const Schema& schema,
                                       std::string_view id, const Row& row,
                                       const std::vector<bool>& mask) {
  auto op = [&] { return Update(ctx, project, table, schema, id, row, mask); };
  return WithRecovery<int64_t>(*this, ctx, project, table, &schema, Policy::kWrite, op, 0);
}

errors::Result<int64_t> DB::ReplaceByID(const base::Context& ctx, std::string_view project,
                                        std::string_view table, const Schema& schema,
                                        std::string_view id, const Row& row) {
  // Replace can insert a row, yet a missing table still gives 404 here and is not created as in
  // Save. The row is copied for each attempt.
  auto op = [&] { return Replace(ctx, project, table, schema, id, row); };
  return WithRecovery<int64_t>(*this, ctx, project, table, &schema, Policy::kWrite, op, 0);
}

errors::Result<int64_t> DB::UpdateFilter(const base::Context& ctx, std::string_view project,
                                         std::string_view table, const Schema& schema,
                                         const Row& row, const std::vector<bool>& mask,
                                         const QueryOption& q) {
  // The mask and filter are captured by reference, so both attempts write the same columns to the
  // rows matching at that moment.
  auto op = [&] { return UpdateMany(ctx, project, table, schema, row, mask, q); };
  return WithRecovery<int64_t>(*this, ctx, project, table, &schema, Policy::kWrite, op, 0);
}

}  // namespace store
