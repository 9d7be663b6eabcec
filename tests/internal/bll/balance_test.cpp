// Load balancing of a group's tables over its enabled instances.
#include <gtest/gtest.h>

#include <vector>

#include "internal/bll/balance.h"

namespace bll {
namespace {

// The number of tables each instance gets, in instance order.
std::vector<size_t> Shares(const std::vector<TableRange>& ranges) {
  std::vector<size_t> out;
  for (const auto& r : ranges) out.push_back(r.end - r.begin);
  return out;
}

TEST(LoadBalanceTest, DividesTablesInListOrder) {
  struct Case {
    size_t tables, instances;
    std::vector<size_t> shares;
  };
  const Case cases[] = {
      {7, 3, {2, 2, 3}},      // the last instance takes the largest share
      {2, 3, {1, 1, 0}},      // more instances than tables: one each, then none
      {3, 3, {1, 1, 1}},      //
      {0, 2, {0, 0}},         // no tables: every instance gets an empty list
      {5, 0, {}},             // no instance: nothing is assigned
      {10, 4, {2, 2, 2, 4}},  //
      {5, 1, {5}},            //
      {1000, 100, std::vector<size_t>(100, 10)},
  };
  for (const auto& c : cases) {
    auto ranges = LoadBalance(c.tables, c.instances);
    EXPECT_EQ(Shares(ranges), c.shares) << c.tables << " over " << c.instances;
    // Consecutive runs that together cover every table exactly once.
    size_t next = 0;
    for (const auto& r : ranges) {
      if (r.begin == r.end) continue;
      EXPECT_EQ(r.begin, next) << c.tables << " over " << c.instances;
      next = r.end;
    }
    if (c.instances > 0) EXPECT_EQ(next, c.tables) << c.tables << " over " << c.instances;
  }
}

TEST(LoadBalanceTest, SevenOverThreeNamesTheRuns) {
  EXPECT_EQ(LoadBalance(7, 3), (std::vector<TableRange>{{0, 2}, {2, 4}, {4, 7}}));
  EXPECT_EQ(LoadBalance(2, 3), (std::vector<TableRange>{{0, 1}, {1, 2}, {2, 2}}));
}

}  // namespace
}  // namespace bll
