// The in-process cache: per-entry lifetimes, expiry on read, sweeping on write.
#include "service/cache/cache.h"

#include <gtest/gtest.h>

namespace cache {
namespace {

// A clock the test moves by hand.
struct TestClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TestClock, duration>;
  static constexpr bool is_steady = true;
  static inline time_point current{};
  static time_point now() { return current; }
  static void Advance(duration d) { current += d; }
};

using std::chrono::seconds;

TEST(CacheTest, EntriesExpireByTheirOwnLifetime) {
  Cache<std::string, TestClock> c(seconds(60));
  c.Set("default", "a");
  c.Set("short", "b", seconds(5));
  c.Set("forever", "c", Cache<std::string, TestClock>::kNoExpiration);
  EXPECT_EQ(c.Get("short"), "b");
  TestClock::Advance(seconds(5));
  EXPECT_EQ(c.Get("short"), std::nullopt);  // expired exactly at its lifetime
  EXPECT_EQ(c.Get("default"), "a");
  TestClock::Advance(seconds(55));
  EXPECT_EQ(c.Get("default"), std::nullopt);
  EXPECT_EQ(c.Get("forever"), "c");
  EXPECT_EQ(c.Get("missing"), std::nullopt);

  c.Set("default", "again");  // a new write starts a new lifetime
  TestClock::Advance(seconds(59));
  EXPECT_EQ(c.Get("default"), "again");
  c.Delete("default");
  EXPECT_EQ(c.Get("default"), std::nullopt);
}

TEST(CacheTest, WritesSweepExpiredEntriesOncePerInterval) {
  Cache<int, TestClock> c(seconds(1), /*sweep_interval=*/seconds(10));
  for (int i = 0; i < 100; ++i) c.Set("k" + std::to_string(i), i);
  EXPECT_EQ(c.ItemCount(), 100u);
  TestClock::Advance(seconds(2));
  c.Set("fresh", 1);  // the sweep interval has not passed yet
  EXPECT_EQ(c.ItemCount(), 101u);
  TestClock::Advance(seconds(9));
  c.Set("fresh2", 2);
  EXPECT_EQ(c.ItemCount(), 1u);  // every entry but the newest had expired
  TestClock::Advance(seconds(2));
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 0u);
}

}  // namespace
}  // namespace cache
