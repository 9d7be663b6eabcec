// The three kinds of metric the registry holds. Every update is one or a few relaxed atomic
// operations: callers on hot paths look a labelled child up once and keep the reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace metrics {

// A count that only grows (requests served, answers received).
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (requests in flight, connections in use).
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound. The bounds are shared by every child of a
// family and ascend strictly; the last bucket (+Inf) takes what is above the highest bound.
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  // Bucket counts are read one by one: a snapshot taken during observations may pair a count
  // with a sum that lacks the newest observation, never a bucket with a larger count than the
  // next one.
  Snapshot Snap() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  const std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_->size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Upper bounds for durations in seconds: 1 ms to 60 s.
std::shared_ptr<const std::vector<double>> LatencyBuckets();

}  // namespace metrics
