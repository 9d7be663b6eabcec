// Numbers at the edges of the integer range: reading stored values into integer members, the kind
// a bound number gets, and the whole-number keys of the query document.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service/store/columns.h"
#include "service/store/query_option.h"
#include "service/store/statement.h"

namespace store {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumbersTest, StoredNumbersOutsideTheRangeHaveNoIntegerValue) {
  struct Case {
    Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value(0x1p62), int64_t{1} << 62},
      {Value(-0x1p63), INT64_MIN},
      {Value(0x1p63), std::nullopt},
      {Value(1e300), std::nullopt},
      {Value(-1e300), std::nullopt},
      {Value(kInf), std::nullopt},
      {Value(-kInf), std::nullopt},
      {Value(kNaN), std::nullopt},
      {Value(int64_t{INT64_MAX}), INT64_MAX},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("9223372036854775808"), std::nullopt},
      {Value("1e300"), std::nullopt},
      {Value(true), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.Text());
    EXPECT_EQ(ValueToInt(c.v), c.want);
  }
}

// Whole numbers that a double holds exactly bind as integers (so that 5 meets a text column as
// "5"); every other number binds as a double, decided before any conversion.
TEST(NumbersTest, BoundNumbersTakeTheKindTheirValueAllows) {
  Sql sql;
  sql.args = {Value(5.0),
              Value(-8e15),
              Value(2.5),
              Value(9e15),
              Value(1e300),
              Value(-9.3e18),
              Value(0x1p63),
              Value(kInf),
              Value(-kInf),
              Value(kNaN),
              Value(int64_t{INT64_MAX}),
              Value("1e300")};
  EXPECT_EQ(Statement::Kinds(sql), "iiddddddddis");
}

TEST(NumbersTest, PagingAndSortTakeWholeNumbersInRangeOnly) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"skip":1e3,"limit":2.0})", true},
      {R"({"skip":-9.2e18,"limit":9.2e18})", true},
      {R"({"skip":9223372036854775807})", true},
      {R"({"skip":1e300})", false},
      {R"({"limit":-1e300})", false},
      {R"({"limit":9.3e18})", false},
      {R"({"skip":9223372036854775808})", false},
      {R"({"skip":18446744073709551615})", false},
      {R"({"sort":{"a":1e300}})", false},
      {R"({"sort":{"a":-9.3e18}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto q = QueryOption::Parse(c.doc);
    EXPECT_EQ(q.has_value(), c.ok) << (q ? "" : q.error().Text());
  }
  auto q = QueryOption::Parse(R"({"skip":1e3,"limit":2.0})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->skip, 1000);
  EXPECT_EQ(q->limit, 2);
}

// The query parameter is an outside document: nested past the limit it is refused as any text
// that is no JSON, before any conversion walks it.
TEST(NumbersTest, QueryDocumentsNestedPastTheLimitAreRefused) {
  std::string deep =
      R"({"filter":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  auto q = QueryOption::Parse(deep);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(),
            "query document is not valid JSON: JSON nesting deeper than 128 levels");
}

}  // namespace
}  // namespace store
