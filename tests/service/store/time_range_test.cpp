// Dynamic time ranges: relative words at a fixed local "now", and the rewriting of a filter's
// time entries (top level, inside `$or`, inside `$and` of an `$or`; never a top-level `$and`).
#include <gtest/gtest.h>

#include "service/store/time_range.h"

namespace store {
namespace {

util::SystemTime At(const char* local) {
  auto t = util::ParseTimeText(local);
  EXPECT_TRUE(t.has_value()) << local;
  return t.value_or(util::SystemTime{});
}

// Wednesday 15 May 2024, 10:20:30 local time.
const util::SystemTime kNow = At("2024-05-15 10:20:30");

TEST(TimeRangeTest, RelativeWords) {
  struct Case {
    const char* word;
    const char* start;
    const char* end;
  } cases[] = {
      {"今天", "2024-05-15", "2024-05-16"},
      {"昨天", "2024-05-14", "2024-05-15"},
      {"明天", "2024-05-16", "2024-05-17"},
      {"本周", "2024-05-13", "2024-05-20"},
      {"上周", "2024-05-06", "2024-05-13"},
      {"今年", "2024-01-01", "2025-01-01"},
      {"去年", "2023-01-01", "2024-01-01"},
      {"明年", "2025-01-01", "2026-01-01"},
      {"当前分", "2024-05-15 10:20:00", "2024-05-15 10:21:00"},
      {"当前时", "2024-05-15 10:00:00", "2024-05-15 11:00:00"},
      {"当前天", "2024-05-15", "2024-05-16"},
      {"当前周", "2024-05-13", "2024-05-20"},
      {"当前月", "2024-05-01", "2024-06-01"},
      {"当前季度", "2024-04-01", "2024-07-01"},
      {"当前年", "2024-01-01", "2025-01-01"},
      {"当前秒", "2024-05-15 10:20:30", "2024-05-15 10:20:31"},
      {"前3天", "2024-05-12", "2024-05-15"},
      {"前1周", "2024-05-06", "2024-05-13"},
      {"前2季度", "2023-10-01", "2024-04-01"},
      {"后2月", "2024-05-01", "2024-07-01"},
      {"后10秒", "2024-05-15 10:20:30", "2024-05-15 10:20:40"},
      {"前2时当前", "2024-05-15 08:20:30", "2024-05-15 10:20:30"},
      {"后1周当前", "2024-05-15 10:20:30", "2024-05-22 10:20:30"},
      {"前1年当前", "2023-05-15 10:20:30", "2024-05-15 10:20:30"},
      {"now h", "2024-05-15 10:00:00", "2024-05-15 11:00:00"},
      {"now Y", "2024-01-01", "2025-01-01"},
      {"now w", "2024-05-13", "2024-05-20"},
      // Far years: past the end of the clock's nanosecond count (2262), still four digits.
      {"后1000年", "2024-01-01", "3024-01-01"},
      {"前1000年", "1024-01-01", "2024-01-01"},
      {"后7975年", "2024-01-01", "9999-01-01"},
  };
  for (const auto& c : cases) {
    auto r = RelativeRange(c.word, kNow);
    ASSERT_TRUE(r.has_value()) << c.word;
    EXPECT_EQ(r->first, At(c.start)) << c.word;
    EXPECT_EQ(r->second, At(c.end)) << c.word;
  }
}

TEST(TimeRangeTest, TextsThatAreNoWords) {
  for (const char* text : {"2024-05-01", "today", "前天后", "当前", "now", "now x", "前3"}) {
    std::string bad;
    EXPECT_FALSE(RelativeRange(text, kNow, &bad).has_value()) << text;
    EXPECT_TRUE(bad.empty()) << text;
  }
  std::string bad;
  EXPECT_FALSE(RelativeRange("前x天", kNow, &bad).has_value());
  EXPECT_EQ(bad, "strconv.Atoi: parsing \"x\": invalid syntax");
  // Ranges that reach past the four-digit years.
  for (const char* far : {"后7976年", "前2025年", "后100000年当前"}) {
    bad.clear();
    EXPECT_FALSE(RelativeRange(far, kNow, &bad).has_value()) << far;
    EXPECT_NE(bad.find("value out of range"), std::string::npos) << far << ": " << bad;
  }
}

Value Range(const char* start, const char* end) {
  return Value(Value::Object{{"$gte", Value(At(start))}, {"$lt", Value(At(end))}});
}

TEST(TimeRangeTest, RewritesTheTimeEntriesOfAFilter) {
  Value::Object filter{
      {"createTime", Value("今天")},
      {"time", Value(Value::Object{{"$gte", Value("2024-05-01 08:00:00")},
                                   {"$lt", Value("")},
                                   {"$ne", Value("not a time")}})},
      {"name", Value("今天")},
      {"endTime", Value("前x天")},
      {"$or", Value(Value::List{Value(Value::Object{
                  {"updateTime", Value("昨天")},
                  {"$and", Value(Value::List{Value(Value::Object{{"startTime", Value("明天")}})})},
              })})},
      {"$and", Value(Value::List{Value(Value::Object{{"time", Value("今天")}})})},
  };
  RewriteTimeRanges(filter, kNow);
  EXPECT_EQ(filter["createTime"], Range("2024-05-15", "2024-05-16"));
  const auto& time = filter["time"].AsObject();
  EXPECT_EQ(time.at("$gte"), Value(At("2024-05-01 08:00:00")));
  EXPECT_TRUE(time.at("$lt").IsNull());
  EXPECT_EQ(time.at("$ne"), Value("not a time"));
  EXPECT_EQ(filter["name"], Value("今天"));
  EXPECT_EQ(filter["endTime"], Value("前x天"));  // count not a number: left alone
  const auto& branch = filter["$or"].AsList()[0].AsObject();
  EXPECT_EQ(branch.at("updateTime"), Range("2024-05-14", "2024-05-15"));
  EXPECT_EQ(branch.at("$and").AsList()[0].AsObject().at("startTime"),
            Range("2024-05-16", "2024-05-17"));
  EXPECT_EQ(filter["$and"].AsList()[0].AsObject().at("time"), Value("今天"));
}

TEST(TimeRangeTest, HintedColumnsReplaceTheFixedNames) {
  Value::Object filter{{"created", Value("今天")}, {"time", Value("今天")}};
  std::set<std::string, std::less<>> hints{"created"};
  RewriteTimeRanges(filter, kNow, &hints);
  EXPECT_EQ(filter["created"], Range("2024-05-15", "2024-05-16"));
  EXPECT_EQ(filter["time"], Value("今天"));
}

}  // namespace
}  // namespace store
