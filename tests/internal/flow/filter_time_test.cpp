// Relative time conditions of record filters rewritten into absolute bounds.
#include "internal/flow/filter_time.h"

#include <ctime>

#include <gtest/gtest.h>

namespace flow {
namespace {

using Json = nlohmann::json;

// Builds the instant from local wall-clock parts: std::tm counts years from 1900 and months from
// 0, and tm_isdst = -1 lets mktime work out daylight saving. The expected texts are local too, so
// the cases don't depend on the machine's time zone.
util::SystemTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return util::SystemTime(std::chrono::seconds(std::mktime(&tm)));
}

// Bounds are half-open: the start is included and the end is not, so adjacent periods never share
// a record.
Json Range(const char* from, const char* to) { return Json{{"$gte", from}, {"$lt", to}}; }

TEST(FilterTimeTest, RelativeConditionsOnDateColumns) {
  ColumnMap cols;
  cols["due"] = ExcelColNameTypeExt{.name = "due", .type = "string", .format = "date-time"};
  cols["label"] = ExcelColNameTypeExt{.name = "label", .type = "string"};
  const auto now = Local(2024, 5, 15, 10, 30, 0);  // a Wednesday

  struct Case {
    Json filter, want;
  };
  // With now at 2024-05-15 10:30, "前3天" gives the three whole days before today, 12 May up to 15
  // May 00:00. "前2时当前" ends at now itself, so it runs from 08:30 to 10:30, and the week starts on
  // Monday 13 May. createTime, modifyTime and createTime_default are rewritten although `cols` has
  // no entry for them.
  const Case cases[] = {
      {{{"due", "前3天"}}, {{"due", Range("2024-05-12 00:00:00", "2024-05-15 00:00:00")}}},
      {{{"due", "后1月"}}, {{"due", Range("2024-05-01 00:00:00", "2024-06-01 00:00:00")}}},
      {{{"due", "前2时当前"}}, {{"due", Range("2024-05-15 08:30:00", "2024-05-15 10:30:00")}}},
      {{{"createTime", "当前季度"}},
       {{"createTime", Range("2024-04-01 00:00:00", "2024-07-01 00:00:00")}}},
      {{{"modifyTime", {{"$eq", "本周"}}}},
       {{"modifyTime", Range("2024-05-13 00:00:00", "2024-05-20 00:00:00")}}},
      {{{"createTime_default", "now h"}},
       {{"createTime_default", Range("2024-05-15 10:00:00", "2024-05-15 11:00:00")}}},
      // Not a date column, not a relative text, or a count that is no number: unchanged.
      {{{"label", "前3天"}}, {{"label", "前3天"}}},
      {{{"due", "2024-01-01 00:00:00"}}, {{"due", "2024-01-01 00:00:00"}}},
      {{{"due", "前x天"}}, {{"due", "前x天"}}},
      {{{"due", "now(h)"}}, {{"due", "now(h)"}}},
      // Conditions under $and and $or lists.
      {{{"$and", {{{"due", "今天"}}, {{"label", "x"}}}}},
       {{"$and",
         {{{"due", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")}}, {{"label", "x"}}}}}},
      {{{"$or", {{{"$and", {{{"createTime", "昨天"}}}}}}}},
       {{"$or",
         {{{"$and",
            {{{"createTime", Range("2024-05-14 00:00:00", "2024-05-15 00:00:00")}}}}}}}}},
  };
  for (const auto& c : cases) {
    // The rewrite happens in place, so a copy is passed and the untouched filter stays available
    // for the failure text.
    Json f = c.filter;
    FormatTableDataFilterInMap(f, cols, "flow1", now);
    EXPECT_EQ(f, c.want) << c.filter.dump();
  }
}

}  // namespace
}  // namespace flow
