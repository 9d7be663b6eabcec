#include "internal/bll/record_pump.h"

#include <utility>

#include "base/executor.h"

namespace bll {

bool RecordSlots::TryTake(std::function<void()> granted) {
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  waiting_.push_back(std::move(granted));
  return false;
}

void RecordSlots::Give() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

size_t RecordSlots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

RecordPump::RecordPump(size_t count, size_t in_flight, std::shared_ptr<RecordSlots> slots,
                       base::Executor& road, StartRecord start)
    : count_(count),
      limit_(in_flight == 0 ? 1 : in_flight),
      slots_(std::move(slots)),
      road_(road),
      start_(std::move(start)) {}

void RecordPump::Pump() {
  for (;;) {
    size_t index;
    {
      std::lock_guard lock(mu_);
      if (waiting_ || next_ >= count_ || in_flight_ >= limit_) return;
      // The grant may come on another thread at once after TryTake queued it; it takes mu_,
      // which this thread still holds, so it sees waiting_ set.
      if (!slots_->TryTake([self = shared_from_this()] { self->Granted(); })) {
        waiting_ = true;
        return;
      }
      index = next_++;
      ++in_flight_;
    }
    Launch(index);
  }
}

void RecordPump::Granted() {
  size_t index;
  {
    std::lock_guard lock(mu_);
    waiting_ = false;
    index = next_++;
    ++in_flight_;
  }
  Launch(index);
  Pump();
}

void RecordPump::Launch(size_t index) {
  // Posted, not tried: the batch was admitted, and the pump bounds what it queues.
  road_.Post([self = shared_from_this(), index] {
    self->start_(index, [self] { self->Finished(); });
  });
}

void RecordPump::Finished() {
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  slots_->Give();
  Pump();
}

}  // namespace bll
