// Table routing: a later reload's record replaces an earlier one table by table, projects do not
// share tables, and a table no reload recorded fails with 130010037.
#include "internal/bll/table_routing.h"

#include <gtest/gtest.h>

#include <vector>

#include "errors/response_error.h"

namespace bll {
namespace {

std::vector<entity::TableSchema> Tables(std::initializer_list<const char*> ids) {
  std::vector<entity::TableSchema> out;
  for (const char* id : ids) {
    entity::TableSchema t;
    t.id = id;
    out.push_back(std::move(t));
  }
  return out;
}

TEST(TableRoutingTest, LaterRecordsWinPerTableWithinTheirProject) {
  TableRouting routing;
  auto tables = Tables({"t1", "t2", "t3"});
  routing.Record("p1", tables, "a");
  routing.Record("p1", std::span(tables).subspan(1), "b");  // a reload moved t2 and t3
  routing.Record("p2", Tables({"t1"}), "c");

  EXPECT_EQ(routing.ServiceOfTable("p1", "t1"), "a");
  EXPECT_EQ(routing.ServiceOfTable("p1", "t2"), "b");
  EXPECT_EQ(routing.ServiceOfTable("p1", "t3"), "b");
  EXPECT_EQ(routing.ServiceOfTable("p2", "t1"), "c");
  EXPECT_EQ(routing.ServiceOfTable("p2", "t2"), std::nullopt);

  auto served = routing.ServingService("p1", "t2");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, "b");
  auto none = routing.ServingService("p3", "t1");
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(none.error().Response(), nullptr);
  EXPECT_EQ(none.error().Response()->Code, 130010037);
  EXPECT_EQ(none.error().Response()->StatusCode, 400);
}

}  // namespace
}  // namespace bll
