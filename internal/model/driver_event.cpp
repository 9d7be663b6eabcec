// DriverEvent store: create, change, read and list events, the time filter of lists, and the
// table update of a project's first use.
#include "internal/model/driver_event.h"

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "service/util/ids.h"

namespace model {
namespace {

constexpr std::string_view kEventTable = "driver_event";
// Rows per transaction, and transactions at once where the database takes several writers.
constexpr size_t kBatchRows = 256;
constexpr int kWriters = 4;

// The store compares a column with a time through the column's text to the second, which no
// index serves and which misleads the planners' estimates. Each such condition on `time` becomes
// one or two conditions on the column itself that select exactly the same rows (the text
// compares like the time cut to whole seconds), written into a top-level `$and`, whose texts the
// store compares with the column as they stand. The `time` entry goes when nothing else is in it.
void AddIndexableBounds(store::Value::Object& filter) {
  auto it = filter.find("time");
  if (it == filter.end() || !it->second.IsObject()) return;
  auto and_it = filter.find("$and");
  if (and_it != filter.end() && !and_it->second.IsList()) return;
  store::Value::List bounds;
  auto bound = [&](const char* op, util::SystemTime t) {
    bounds.push_back(store::Value(store::Value::Object{
        {"time", store::Value(store::Value::Object{{op, store::Value(util::FormatDateTime(t))}})}}));
  };
  bool all = true;
  for (const auto& [op, value] : it->second.AsObject()) {
    bool bounded = op == "$gte" || op == "$gt" || op == "$lt" || op == "$lte" || op == "$eq";
    all = all && bounded && value.IsTime();
    if (!bounded || !value.IsTime()) continue;
    auto second = std::chrono::floor<std::chrono::seconds>(value.AsTime());
    auto next = second + std::chrono::seconds(1);
    // The last second of 9999 has no next one written with a four-digit year: compare with the
    // second itself (no stored time has a later one).
    const bool last = util::LocalFields(next).tm_year + 1900 > 9999;
    if (op == "$gte") bound("$gte", second);
    if (op == "$gt") last ? bound("$gt", second) : bound("$gte", next);
    if (op == "$lt") bound("$lt", second);
    if (op == "$lte") last ? bound("$lte", second) : bound("$lt", next);
    if (op == "$eq") {
      bound("$gte", second);
      last ? bound("$lte", second) : bound("$lt", next);
    }
  }
  if (bounds.empty()) return;
  if (and_it == filter.end()) and_it = filter.emplace("$and", store::Value::List{}).first;
  for (auto& b : bounds) and_it->second.AsList().push_back(std::move(b));
  if (all) filter.erase("time");
}

}  // namespace

errors::Result<util::SystemTime> ParseLocalDateTime(std::string_view text) {
  // The general time-text reader also takes dates, "T" separators, fractions and zones; this
  // form is exactly date, blank, clock.
  if (text.size() != 19 || text[10] != ' ') {
    return errors::Fail(errors::Error::Newf(
        "parsing time \"{}\": does not match the layout YYYY-MM-DD hh:mm:ss", text));
  }
  return util::ParseTimeText(text);
}

errors::Status ReadTimeRange(store::Value::Object& filter) {
  auto it = filter.find("time");
  if (it == filter.end() || !it->second.IsObject()) return {};
  for (auto& [op, value] : it->second.AsObject()) {
    if (!value.IsString()) continue;
    auto t = ParseLocalDateTime(value.AsString());
    if (!t) return errors::Fail(errors::Error::Newf("时间范围字段格式错误:{}", t.error().Text()));
    value = store::Value(*t);
  }
  AddIndexableBounds(filter);
  return {};
}

DriverEvent::DriverEvent(std::shared_ptr<store::DB> db)
    : db_(std::move(db)),
      inserter_(db_, std::string(kEventTable),
                db_->dialect() == store::Dialect::kSQLite ? 1 : kWriters, kBatchRows) {}

void DriverEvent::Prepare(const base::Context& ctx, const std::string& project) {
  // Under SQLite every project shares the one table.
  const std::string key = db_->dialect() == store::Dialect::kSQLite ? "" : project;
  {
    std::lock_guard lock(mu_);
    // Another task preparing the same table: go on without waiting, the indexes only speed up.
    if (prepared_.contains(key) || preparing_.contains(key)) return;
    preparing_.insert(key);
  }
  bool done = false;
  auto exists = db_->HasTable(ctx, project, kEventTable);
  if (exists && *exists) {
    auto updated = db_->UpdateTable<entity::DriverEvent>(ctx, project, kEventTable);
    if (!updated) {
      logger::WithContext(ctx).Warnf("更新项目[{}]事件表结构错误, {}", project,
                                     updated.error().Text());
    }
    done = updated.has_value();
  }
  std::lock_guard lock(mu_);
  preparing_.erase(key);
  if (done) prepared_.insert(key);
}

errors::Status DriverEvent::Create(const base::Context& ctx, const std::string& project,
                                   entity::DriverEvent* record) {
  if (record == nullptr) {
    return errors::Fail(
        errors::NewResponse(400, errors::kCodeEventEmpty, nullptr, errors::kMsgDataEmpty));
  }
  Prepare(ctx, project);
  if (record->id.empty()) record->id = util::NewObjectID();
  // The column is required and has no default: an event created without a time happened now.
  if (!record->time) {
    record->time = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  return inserter_.Insert(ctx, project, *record);
}

errors::Result<int64_t> DriverEvent::Update(const base::Context& ctx, const std::string& project,
                                            const std::string& id, entity::DriverEvent record) {
  Prepare(ctx, project);
  record.id = id;
  return db_->UpdateByID(ctx, project, kEventTable, id, record);
}

errors::Result<int64_t> DriverEvent::Replace(const base::Context& ctx, const std::string& project,
                                             const std::string& id, entity::DriverEvent record) {
  Prepare(ctx, project);
  record.id = id;
  return db_->ReplaceByID(ctx, project, kEventTable, id, record);
}

errors::Status DriverEvent::Delete(const base::Context& ctx, const std::string& project,
                                   const std::string& id) {
  return db_->DeleteByID(ctx, project, kEventTable, id);
}

errors::Result<entity::DriverEvent> DriverEvent::Get(const base::Context& ctx,
                                                     const std::string& project,
                                                     const std::string& id) {
  entity::DriverEvent record;
  auto found = db_->FindByID(ctx, project, kEventTable, id, &record);
  if (!found) return errors::Fail(found.error());
  return record;
}

errors::Result<DriverEventList> DriverEvent::Query(const base::Context& ctx,
                                                   const std::string& project,
                                                   store::QueryOption q) {
  if (auto s = ReadTimeRange(q.filter); !s) return errors::Fail(s.error());
  Prepare(ctx, project);
  DriverEventList out;
  auto n = db_->FindFilter(ctx, project, kEventTable, &out.records, q);
  if (!n) return errors::Fail(n.error());
  out.count = *n;
  return out;
}

}  // namespace model
