// Record pump: feeds the records of one batch run to the batch road a few at a time, so that a
// batch of many thousand records neither floods the road's queue nor starves other batches.
// Two bounds hold: the records of this batch out at once, and the records of all batches out at
// once (RecordSlots, shared). A batch that finds no shared slot waits in line and gets the next
// one given back.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace base {
class Executor;
}

namespace bll {

// The records of all batches that may be out at once.
class RecordSlots {
 public:
  explicit RecordSlots(size_t total) : free_(total == 0 ? 1 : total) {}

  // Takes a slot; when none is free, queues `granted`, which a later Give calls with the slot.
  bool TryTake(std::function<void()> granted);
  // Returns a slot: to the first waiter in line (called on this thread), else to the free ones.
  void Give();
  size_t Free() const;

 private:
  mutable std::mutex mu_;  // guards free_, waiting_
  size_t free_;
  std::deque<std::function<void()>> waiting_;
};

class RecordPump : public std::enable_shared_from_this<RecordPump> {
 public:
  // Runs record `index`; calls `finished` once the record's last attempt ended.
  using StartRecord = std::function<void(size_t index, std::function<void()> finished)>;

  // `count` records, at most `in_flight` of them out at once (1: one after the other, in order).
  RecordPump(size_t count, size_t in_flight, std::shared_ptr<RecordSlots> slots,
             base::Executor& road, StartRecord start);

  // Starts the first records; the rest follow as records finish.
  void Start() { Pump(); }

 private:
  void Pump();
  void Granted();
  void Launch(size_t index);
  void Finished();

  const size_t count_;
  const size_t limit_;
  std::shared_ptr<RecordSlots> slots_;
  base::Executor& road_;
  StartRecord start_;
  std::mutex mu_;  // guards next_, in_flight_, waiting_
  size_t next_ = 0;
  size_t in_flight_ = 0;
  bool waiting_ = false;  // in the shared line for a slot
};

}  // namespace bll
