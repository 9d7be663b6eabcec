// Histogram buckets and the shared bucket layouts.
#include "service/metrics/metric.h"

#include <algorithm>

namespace metrics {

// Counts observations into one atomic slot per bound plus an extra one for values above the
// highest. Observe touches one slot and the sum; Snap does the adding up, so that work falls on
// the scrape.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::Observe(double v) {
  // The first bound that is not below v: bucket upper bounds are inclusive.
  size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
  // With bounds 1, 2.5 and 5, a value of 2.5 goes to slot 1 and 7 to slot 3, the extra one.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.sum = sum_.load(std::memory_order_relaxed);
  uint64_t running = 0;
  s.cumulative.reserve(bounds_->size() + 1);
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  return s;
}

std::shared_ptr<const std::vector<double>> LatencyBuckets() {
  static const auto buckets = std::make_shared<const std::vector<double>>(std::vector<double>{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60});
  return buckets;
}

}  // namespace metrics
