// Registration rules (names, labels, bucket bounds, a second registration of a name), collector
// handles, and histogram snapshots taken while other threads observe.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/metrics/registry.h"

namespace metrics {
namespace {

// Passes the bounds on exactly as given, without sorting or checking; the refusal cases rely on
// that to hand over {2, 1} and {1, 1}.
auto Ascending(std::vector<double> b) { return std::make_shared<const std::vector<double>>(b); }

// One call that must throw. The flag separates conflicts with an earlier registration of the same
// name from arguments that are wrong in themselves.
struct Refusal {
  const char* what;
  std::function<void(Registry&)> act;
  bool logic_error;  // else std::invalid_argument
};

TEST(RegistryTest, RefusesWhatTheFormatCannotCarry) {
  const Refusal cases[] = {
      {"empty name", [](Registry& r) { r.AddCounter("", "h"); }, false},
      {"name starting with a digit", [](Registry& r) { r.AddCounter("1x_total", "h"); }, false},
      {"dash in a name", [](Registry& r) { r.AddGauge("a-b", "h"); }, false},
      {"reserved label", [](Registry& r) { r.AddGauge("g", "h", {"__name"}); }, false},
      {"colon in a label", [](Registry& r) { r.AddGauge("g", "h", {"a:b"}); }, false},
      {"le on a histogram", [](Registry& r) { r.AddHistogram("h", "h", {"le"}, Ascending({1})); },
       false},
      {"descending bounds",
       [](Registry& r) {
         r.AddHistogram("h", "h", {}, Ascending({2, 1}));
       },
       false},
      {"repeated bound",
       [](Registry& r) {
         r.AddHistogram("h", "h", {}, Ascending({1, 1}));
       },
       false},
      {"too few label values",
       [](Registry& r) {
         // The family is well formed with its two labels; the mistake is asking for a child with
         // one value.
         r.AddCounter("c_total", "h", {"a", "b"}).With({"x"});
       },
       false},
      {"same name, other type",
       [](Registry& r) {
         r.AddCounter("x", "h");
         r.AddGauge("x", "h");
       },
       true},
      {"same name, other labels",
       [](Registry& r) {
         r.AddCounter("x_total", "h", {"a"});
         r.AddCounter("x_total", "h", {"b"});
       },
       true},
  };
  for (const auto& c : cases) {
    // Every case starts with an empty registry, so names reused across cases, such as "h" and "g",
    // cannot cause a conflict of their own.
    Registry r;
    if (c.logic_error) {
      EXPECT_THROW(c.act(r), std::logic_error) << c.what;
    } else {
      EXPECT_THROW(c.act(r), std::invalid_argument) << c.what;
    }
  }
  Registry r;
  EXPECT_NO_THROW(r.AddCounter("le_total", "a counter may have a label named le", {"le"}));
  EXPECT_NO_THROW(r.AddGauge("ns:sub_name", "colons are allowed in metric names"));
}

TEST(RegistryTest, DroppedCollectorIsNoLongerAsked) {
  Registry r;
  std::atomic<int> asked{0};
  auto handle = r.AddCollector([&](Registry& s) {
    ++asked;
    // The collector writes into the registry it is handed, s, and not into r, so its gauge is gone
    // from the next scrape once the collector is dropped.
    s.AddGauge("probe", "P.").With({}).Set(1);
  });
  EXPECT_NE(r.Scrape().find("probe 1\n"), std::string::npos);
  // Giving up the handle is what unregisters the collector. The count of 1 below shows that the
  // second scrape did not call it, not merely that its output was hidden.
  handle.reset();
  EXPECT_EQ(r.Scrape().find("probe"), std::string::npos);
  EXPECT_EQ(asked.load(), 1);
}

TEST(RegistryTest, ChildReferencesStayValidAsChildrenAreAdded) {
  Registry r;
  auto& family = r.AddCounter("c_total", "C.", {"k"});
  Counter& first = family.With({"a"});
  // Adds children "0" to "999", none of them equal to "a". A container that moved its elements
  // while growing would leave `first` dangling.
  for (int i = 0; i < 1000; ++i) family.With({std::to_string(i)}).Inc();
  first.Inc(5);
  EXPECT_EQ(&family.With({"a"}), &first);
  EXPECT_EQ(family.With({"a"}).Value(), 5u);
}

// Snapshots taken while four threads observe never show a bucket above a later one, and the
// +Inf bucket always equals the count; at the end every observation is there.
TEST(RegistryTest, HistogramSnapshotsStayCumulativeUnderConcurrentObservations) {
  Histogram h(Ascending({1, 2, 3}));
  constexpr int kPerThread = 200000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&h, t] {
      // Adding t starts each thread at a different value. As 200000 is a multiple of 5, every
      // thread still observes each of the values 0 to 4 exactly 40000 times, which makes the final
      // figures exact.
      for (int i = 0; i < kPerThread; ++i) h.Observe((i + t) % 5);  // 0..4
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Taken while the writers may still be running, so only the order of the buckets can be
    // checked here, not their totals.
    auto s = h.Snap();
    for (size_t b = 1; b < s.cumulative.size(); ++b) {
      ASSERT_LE(s.cumulative[b - 1], s.cumulative[b]) << "bucket " << b;
    }
  }
  // The exact totals hold only after all writers have finished.
  for (auto& w : writers) w.join();
  auto s = h.Snap();
  ASSERT_EQ(s.cumulative.size(), 4u);
  // 4 * 200000 = 800000 observations. The buckets before it hold 320000, 480000 and 640000.
  EXPECT_EQ(s.cumulative.back(), 4u * kPerThread);
  // Values 0 and 1 fall into le=1, 2 into le=2, 3 into le=3, 4 only into +Inf: 2/5, 3/5, 4/5.
  EXPECT_EQ(s.cumulative[0], 4u * kPerThread * 2 / 5);
  EXPECT_EQ(s.cumulative[1], 4u * kPerThread * 3 / 5);
  EXPECT_EQ(s.cumulative[2], 4u * kPerThread * 4 / 5);
  EXPECT_DOUBLE_EQ(s.sum, 4.0 * kPerThread * 2);  // mean of 0..4 is 2
}

}  // namespace
}  // namespace metrics
