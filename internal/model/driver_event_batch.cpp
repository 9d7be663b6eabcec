// EventInserter: the queue of rows, the writer slots and the batch transaction.
#include "internal/model/driver_event_batch.h"

#include <algorithm>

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

errors::Status EventInserter::Insert(const util::Context& ctx, const std::string& project,
                                     const entity::DriverEvent& row) {
  Pending self{&ctx, &project, &row};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  for (;;) {
    if (self.done) return self.result;
    if (!self.taken && ctx.Done()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
      return errors::Fail(store::DatabaseError(ctx.Err()));
    }
    if (writers_ < writers_max_ && !queue_.empty()) {
      ++writers_;
      auto batch = Take();
      lock.unlock();
      Write(ctx, batch);
      lock.lock();
      --writers_;
      for (auto* p : batch) p->done = true;
      cv_.notify_all();
      continue;
    }
    if (self.taken) {
      // A writer holds the row: its statements end by its own context.
      cv_.wait(lock, [&] { return self.done; });
      continue;
    }
    ctx.Wait(cv_, lock, [&] {
      return self.done || self.taken || (writers_ < writers_max_ && !queue_.empty());
    });
  }
}

void EventInserter::Write(const util::Context& ctx, const std::vector<Pending*>& batch) {
  if (batch.size() > 1) {
    auto committed = db_->Transaction(ctx, [&](store::DB& tx) -> errors::Status {
      for (const auto* p : batch) {
        auto n = tx.Create(ctx, *p->project, table_, *p->row);
        if (!n) return errors::Fail(n.error());
      }
      return {};
    });
    if (committed) return;  // every result stays success
  }
  // One row, or a batch that failed as a whole: each row on its own, as its caller would.
  for (auto* p : batch) {
    auto saved = db_->Save(*p->ctx, *p->project, table_, *p->row);
    if (!saved) p->result = errors::Fail(saved.error());
  }
}

}  // namespace model
