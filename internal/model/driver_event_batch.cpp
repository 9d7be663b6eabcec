// EventInserter: the queue of rows, the writer slots and the batch transaction.
#include "internal/model/driver_event_batch.h"

#include <algorithm>
#include <map>

#include "service/store/plan.h"

namespace model {

EventInserter::EventInserter(std::shared_ptr<store::DB> db, std::string table, int writers,
                             size_t max_rows)
    : db_(std::move(db)),
      table_(std::move(table)),
      writers_max_(std::max(1, writers)),
      max_rows_(std::max<size_t>(1, max_rows)) {}

std::vector<EventInserter::Pending*> EventInserter::Take() {
  std::vector<Pending*> batch;
  while (!queue_.empty() && batch.size() < max_rows_) {
    queue_.front()->taken = true;
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
  return batch;
}

errors::Status EventInserter::Insert(const base::Context& ctx, const std::string& project,
                                     const entity::DriverEvent& row) {
  Pending self{&ctx, &project, &row};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  for (;;) {
    if (self.done) return self.result;
    if (!self.taken && ctx.Done()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
      // It may have been woken to write next: hand that on.
      if (writers_ < writers_max_ && !queue_.empty()) queue_.front()->cv.notify_one();
      return errors::Fail(store::DatabaseError(ctx.Err()));
    }
    if (writers_ < writers_max_ && !queue_.empty()) {
      ++writers_;
      auto batch = Take();
      lock.unlock();
      Write(ctx, batch);
      lock.lock();
      --writers_;
      for (auto* p : batch) {
        p->done = true;
        if (p != &self) p->cv.notify_one();
      }
      // The slot is free: the oldest waiting row's caller writes next.
      if (!queue_.empty()) queue_.front()->cv.notify_one();
      continue;
    }
    if (self.taken) {
      // A writer holds the row: its statements end by the writer's context.
      self.cv.wait(lock, [&] { return self.done; });
      continue;
    }
    ctx.Wait(self.cv, lock, [&] {
      return self.done || self.taken || (writers_ < writers_max_ && !queue_.empty());
    });
  }
}

namespace {

// Rows per INSERT statement: a few fixed sizes, so that each project's table needs only a few
// prepared statements however the batches fall.
size_t ChunkSize(size_t left) {
  for (size_t n : {64, 16, 4}) {
    if (left >= n) return n;
  }
  return 1;
}

// One INSERT of `rows` into the project's table, every value bound.
errors::Result<store::Sql> InsertRows(store::Dialect d, const std::string& project,
                                      std::string_view table,
                                      const std::vector<const entity::DriverEvent*>& rows) {
  auto ref = store::TableRef(d, project, table);
  if (!ref) return errors::Fail(store::DatabaseError("invalid project or table name"));
  const auto& fields = entity::DriverEvent::StoreFields();
  store::Sql sql;
  sql.text = "INSERT INTO " + *ref + " (" + store::Join(store::ColumnList(d, fields.schema()), ",") +
             ") VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    sql.text += i == 0 ? "(" : ",(";
    store::Row row = fields.ToRow(*rows[i]);
    for (size_t c = 0; c < row.size(); ++c) {
      sql.text += (c == 0 ? "" : ",") + sql.Bind(std::move(row[c]));
    }
    sql.text += ")";
  }
  return sql;
}

}  // namespace

errors::Status EventInserter::Commit(const base::Context& ctx,
                                     const std::vector<Pending*>& batch) {
  std::map<std::string, std::vector<const entity::DriverEvent*>> by_project;
  for (const auto* p : batch) by_project[*p->project].push_back(p->row);
  return db_->Transaction(ctx, [&](store::DB& tx) -> errors::Status {
    for (const auto& [project, rows] : by_project) {
      for (size_t i = 0; i < rows.size();) {
        size_t n = ChunkSize(rows.size() - i);
        auto sql = InsertRows(tx.dialect(), project, table_, {rows.begin() + i, rows.begin() + i + n});
        if (!sql) return errors::Fail(sql.error());
        auto s = tx.WithConn(ctx, [&](store::Conn& c) -> errors::Status {
          auto r = tx.Run(c, ctx, *sql);
          if (!r) return errors::Fail(r.error());
          return {};
        });
        if (!s) return s;
        i += n;
      }
    }
    return {};
  });
}

void EventInserter::Write(const base::Context& ctx, const std::vector<Pending*>& batch) {
  if (batch.size() > 1 && Commit(ctx, batch)) return;  // every result stays success
  // One row, or a batch that failed as a whole: each row on its own, as its caller would.
  for (auto* p : batch) {
    auto saved = db_->Save(*p->ctx, *p->project, table_, *p->row);
    if (!saved) p->result = errors::Fail(saved.error());
  }
}

}  // namespace model
