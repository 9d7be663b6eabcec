// The record pump holds both bounds (per batch and across batches), runs every record once, and
// keeps the order of a one-at-a-time batch.
#include "internal/bll/record_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace bll {
namespace {

using namespace std::chrono_literals;

// Counts the records out at once, overall and per batch.
struct Watch {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void Enter() {
    // The increment returns this thread's own count in one step. When the exchange fails it
    // reloads p, so a higher peak is not overwritten: with n = 3 and p = 2, if another thread
    // stores 4 first, p becomes 4 and the loop ends.
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void Leave() { --now; }
};

// A pump whose records take a little while and report to `overall` and `own`; `done` is set
// when its last record finished.
std::shared_ptr<RecordPump> Pump(size_t count, size_t in_flight, std::shared_ptr<RecordSlots> slots,
                                 base::Executor& road, Watch& overall, Watch& own,
                                 std::vector<size_t>& order, std::mutex& mu,
                                 std::promise<void>& done) {
  // Shared and captured by value, because the callback outlives this function and its copies must
  // count down together. The other captures refer to the caller's objects, which must therefore
  // outlive the pump's work.
  auto left = std::make_shared<std::atomic<size_t>>(count);
  return std::make_shared<RecordPump>(
      count, in_flight, std::move(slots), road,
      [&, left](size_t index, std::function<void()> finished) {
        overall.Enter();
        own.Enter();
        {
          std::lock_guard lock(mu);
          order.push_back(index);
        }
        // The pause makes records overlap; without it the peaks could stay low even if a bound
        // were not kept.
        std::this_thread::sleep_for(1ms);
        // Both counts drop before finished() is called, since the pump may start the next record
        // from there on. In the other order that record could be counted on top of this one and
        // push the peak over the bound.
        own.Leave();
        overall.Leave();
        finished();
        // The countdown follows finished(), so when the promise is set each record has reported
        // its end and the order vector is complete. It reaches zero once, and a promise may be set
        // only once.
        if (--*left == 0) done.set_value();
      });
}

TEST(RecordPumpTest, HoldsThePerBatchAndTheSharedBound) {
  base::Executor road(8, "batch", 0);
  // The batches may have 3 and 4 records out, 7 together, so the 5 shared slots are what must hold
  // them back.
  auto slots = std::make_shared<RecordSlots>(5);
  Watch overall, a_own, b_own;
  std::mutex mu;
  std::vector<size_t> a_order, b_order;
  std::promise<void> a_done, b_done;
  auto a = Pump(200, 3, slots, road, overall, a_own, a_order, mu, a_done);
  auto b = Pump(200, 4, slots, road, overall, b_own, b_order, mu, b_done);
  a->Start();
  b->Start();
  ASSERT_EQ(a_done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_LE(a_own.peak.load(), 3);
  EXPECT_LE(b_own.peak.load(), 4);
  EXPECT_LE(overall.peak.load(), 5);
  // The upper bounds would also hold if records ran strictly one by one; this rules that out.
  EXPECT_GE(overall.peak.load(), 2) << "the two batches ran side by side";
  // Records of a batch that overlap may start in any order. Sorted, the indexes must equal 0 to
  // 199, which shows up a missing record as well as a repeated one.
  std::sort(a_order.begin(), a_order.end());
  std::sort(b_order.begin(), b_order.end());
  std::vector<size_t> all(200);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(a_order, all) << "every record of the first batch ran exactly once";
  EXPECT_EQ(b_order, all) << "every record of the second batch ran exactly once";
  road.Stop();
  EXPECT_EQ(slots->Free(), 5u) << "every slot came back";
}

TEST(RecordPumpTest, OneAtATimeKeepsTheOrderEvenWhenSlotsAreScarce) {
  base::Executor road(4, "batch", 0);
  auto slots = std::make_shared<RecordSlots>(1);
  Watch overall, own, other_own;
  std::mutex mu;
  std::vector<size_t> order, other_order;
  std::promise<void> done, other_done;
  auto pump = Pump(50, 1, slots, road, overall, own, order, mu, done);
  // The second batch would take up to 8 records at once, so it competes with the first for the
  // single slot throughout.
  auto other = Pump(50, 8, slots, road, overall, other_own, other_order, mu, other_done);
  pump->Start();
  other->Start();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(other_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(overall.peak.load(), 1);
  // Only the first batch promises an order. The size check that follows is needed because this
  // loop would also pass on a list that stops early.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(order.size(), 50u);
  road.Stop();
}

}  // namespace
}  // namespace bll
