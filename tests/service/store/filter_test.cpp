// Filter translation: every operator word, plain values, lists, JSON paths per dialect, and the
// quoting of every column.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/store/filter.h"
#include "service/util/timex.h"

namespace store {
namespace {

// A translated filter in a form that compares easily with literals: the condition text, and the
// bound values as a JSON array in placeholder order, so args[0] belongs to :p1.
struct Translated {
  std::string sql;
  nlohmann::json args;
};

// Takes a filter along the path JSON, Value, TranslateFilter. The function returns a value, so it
// can only use EXPECT: the ASSERT macros need a void function.
Translated Where(Dialect d, const char* filter_json) {
  auto v = Value::FromJSON(nlohmann::json::parse(filter_json));
  EXPECT_TRUE(v.has_value());
  Sql sql;
  auto where = TranslateFilter(d, v->AsObject(), &sql);
  EXPECT_TRUE(where.has_value()) << filter_json;
  // A failed translation yields empty text here, the same as a filter that adds no condition. The
  // expectation above is what tells the two apart.
  Translated t{where.value_or(""), nlohmann::json::array()};
  for (const auto& a : sql.args) t.args.push_back(a.ToJSON());
  return t;
}

// One row of a table test. An empty sql means that the filter is accepted but adds no condition;
// args is JSON text that Check parses.
struct Case {
  const char* filter;
  const char* sql;
  const char* args;
};

// Runs the rows without stopping at a failure and prints the filter text, which is the only thing
// that identifies a failing row.
void Check(Dialect d, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Translated t = Where(d, c.filter);
    EXPECT_EQ(t.sql, c.sql) << c.filter;
    // The JSON library compares numbers by value, so 3 and 3.0 are equal here. These rows fix a
    // bound number's value, not whether it is held as an integer or a real.
    EXPECT_EQ(t.args, nlohmann::json::parse(c.args)) << c.filter;
  }
}

// An operator whose operand has the wrong shape is dropped: $in with text, $exists with a number,
// $not around $gt. An empty list is different, because it has a meaning: $in with nothing to
// choose from becomes 1=0 and matches no row, and $nin becomes 1=1 and matches every row.
TEST(FilterTest, OperatorsOnPostgres) {
  // $regex is reduced to LIKE: ^ab becomes ab%, ab$ becomes %ab, and ab without an anchor becomes
  // %ab%. A lone ^ is kept as text and gives ^%. A word that is no known operator, such as custom,
  // compares for equality with its value.
  Check(Dialect::kPostgres,
        {
            {R"({"name":"a"})", R"("name" = :p1)", R"(["a"])"},
            {R"({"age":{"$gt":3,"$lte":9}})", R"("age" > :p1 AND "age" <= :p2)", "[3.0,9.0]"},
            {R"({"age":{"$gte":1,"$lt":2}})", R"("age" >= :p1 AND "age" < :p2)", "[1.0,2.0]"},
            {R"({"n":{"$eq":"x"}})", R"("n" = :p1)", R"(["x"])"},
            {R"({"n":{"$ne":"x"}})", R"("n" != :p1)", R"(["x"])"},
            {R"({"n":{"$ne":null}})", R"("n" is not null)", "[]"},
            {R"({"n":null})", R"("n" is null)", "[]"},
            {R"({"n":{"$in":["a","b"]}})", R"("n" in (:p1,:p2))", R"(["a","b"])"},
            {R"({"n":{"$nin":["a"]}})", R"("n" not in (:p1))", R"(["a"])"},
            {R"({"n":{"$in":"a"}})", "", "[]"},
            {R"({"n":{"$nin":5}})", "", "[]"},
            {R"({"n":{"$in":[]}})", "1=0", "[]"},
            {R"({"n":{"$nin":[]}})", "1=1", "[]"},
            {R"({"n":["a","b"]})", R"("n" in (:p1,:p2))", R"(["a","b"])"},
            {R"({"n":{"$exists":true}})", R"("n" is not null)", "[]"},
            {R"({"n":{"$exists":false}})", R"("n" is null)", "[]"},
            {R"({"n":{"$exists":1}})", "", "[]"},
            {R"({"n":{"$regex":"^ab"}})", R"("n" like :p1)", R"(["ab%"])"},
            {R"({"n":{"$regex":"ab$"}})", R"("n" like :p1)", R"(["%ab"])"},
            {R"({"n":{"$regex":"ab"}})", R"("n" like :p1)", R"(["%ab%"])"},
            {R"({"n":{"$regex":"^"}})", R"("n" like :p1)", R"(["^%"])"},
            {R"({"n":{"$regex":""}})", "", "[]"},
            {R"({"n":{"$regex":12}})", R"("n" like :p1)", R"(["%12%"])"},
            {R"({"id":{"$not":"x"}})", R"("id" != :p1)", R"(["x"])"},
            {R"({"id":{"$not":null}})", R"("id" is not null)", "[]"},
            {R"({"id":{"$not":["x","y"]}})", R"("id" not in (:p1,:p2))", R"(["x","y"])"},
            {R"({"id":{"$not":{"$in":["x","y"]}}})", R"("id" not in (:p1,:p2))", R"(["x","y"])"},
            {R"({"id":{"$not":{"$regex":"^a"}}})", R"("id" not like :p1)", R"(["a%"])"},
            {R"({"id":{"$not":{"$gt":1}}})", "", "[]"},
            {R"({"n":{"custom":"v"}})", R"("n" = :p1)", R"(["v"])"},
            {R"({"flag":true})", R"("flag" = :p1)", "[true]"},
        });
}

// Placeholder numbers run on through nested groups in the order the conditions are written. In the
// last row the two values of the inner $and take :p1 and :p2, so the pattern %z% is :p3.
TEST(FilterTest, OrAndGroups) {
  // A list member with several conditions gets its own parentheses, because its AND must bind
  // before the surrounding OR; a single condition stays bare. Members that add nothing are left
  // out, and a group with no members left disappears. An object in place of the list is joined
  // with AND, even under $or.
  Check(Dialect::kSQLite,
        {
            {R"({"$or":[{"a":1,"b":2},{"c":3}]})", R"((("a" = :p1 AND "b" = :p2) OR "c" = :p3))",
             "[1.0,2.0,3.0]"},
            {R"({"$and":[{"a":1},{"b":{"$gt":2}}]})", R"(("a" = :p1 AND "b" > :p2))", "[1.0,2.0]"},
            {R"({"$or":{"a":1,"b":null}})", R"(("a" = :p1 AND "b" is null))", "[1.0]"},
            {R"({"$and":{"a":1,"b":2}})", R"("a" = :p1 AND "b" = :p2)", "[1.0,2.0]"},
            {R"({"$or":[{},"x",{"a":{"$in":"bad"}}]})", "", "[]"},
            {R"({"$or":[{"$and":[{"a":1},{"b":2}]},{"c":{"$regex":"z"}}]})",
             R"((("a" = :p1 AND "b" = :p2) OR "c" like :p3))", R"([1.0,2.0,"%z%"])"},
        });
}

// For a plain value, $eq or a list, the part before the first dot is the column and the rest is a
// path into its JSON. The path is bound as a value and not written into the statement.
TEST(FilterTest, JsonPathEqualityPerDialect) {
  // PostgreSQL takes one argument per path step and extracts text, so 502 and true must be bound
  // as "502" and "true". A list becomes one comparison per element, and the path is bound again
  // for each: ip, a, ip, b.
  Check(Dialect::kPostgres,
        {
            {R"({"device.settings.ip":"10.0.0.1"})",
             R"(json_extract_path_text(CAST("device" AS json), :p1, :p2) = :p3)",
             R"(["settings","ip","10.0.0.1"])"},
            {R"({"device.port":{"$eq":502}})",
             R"(json_extract_path_text(CAST("device" AS json), :p1) = :p2)", R"(["port","502"])"},
            {R"({"device.on":true})",
             R"(json_extract_path_text(CAST("device" AS json), :p1) = :p2)", R"(["on","true"])"},
            {R"({"device.ip":["a","b"]})",
             R"((json_extract_path_text(CAST("device" AS json), :p1) = :p2 OR )"
             R"(json_extract_path_text(CAST("device" AS json), :p3) = :p4))",
             R"(["ip","a","ip","b"])"},
            // Other operators use the whole dotted name as one column.
            {R"({"device.ip":{"$gt":"a"}})", R"("device.ip" > :p1)", R"(["a"])"},
        });
  // MySQL takes the whole path as one argument, such as $.settings.ip. Text and booleans are
  // compared with the unquoted text, while a number is compared with the extracted JSON value and
  // stays a number.
  Check(Dialect::kMySQL,
        {
            {R"({"device.settings.ip":"10.0.0.1"})",
             "JSON_UNQUOTE(JSON_EXTRACT(`device`, :p1)) = :p2", R"(["$.settings.ip","10.0.0.1"])"},
            {R"({"device.port":502})", "JSON_EXTRACT(`device`, :p1) = :p2", R"(["$.port",502.0])"},
            {R"({"device.on":false})", "JSON_UNQUOTE(JSON_EXTRACT(`device`, :p1)) = :p2",
             R"(["$.on","false"])"},
        });
  // SQLite extracts a JSON boolean as 1 or 0, so the boolean is bound as it is and not turned into
  // text.
  Check(Dialect::kSQLite,
        {
            {R"({"device.settings.ip":"x"})", R"(JSON_EXTRACT("device", :p1) = :p2)",
             R"(["$.settings.ip","x"])"},
            {R"({"device.on":true})", R"(JSON_EXTRACT("device", :p1) = :p2)", R"(["$.on",true])"},
        });
}

// Under an operator the column is rendered as text down to the second, in the same layout for the
// three dialects.
TEST(FilterTest, TimeValuesRenderTheColumnAsText) {
  auto t = util::ParseTimeText("2024-05-01 08:00:00");
  ASSERT_TRUE(t.has_value());
  // The filter is built from Values directly because JSON has no time type, so the Where helper
  // cannot produce this case.
  Value::Object filter{{"createTime", Value(Value::Object{{"$gte", Value(*t)}})}};
  for (auto [d, lhs] :
       {std::pair{Dialect::kPostgres, R"(to_char("createTime",'YYYY-MM-DD HH24:MI:SS'))"},
        std::pair{Dialect::kMySQL, "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s')"},
        std::pair{Dialect::kSQLite, R"(strftime('%Y-%m-%d %H:%M:%S',"createTime"))"}}) {
    // Placeholders are numbered by the arguments already held, so a fresh Sql per dialect is what
    // makes the condition start at :p1.
    Sql sql;
    auto where = TranslateFilter(d, filter, &sql);
    ASSERT_TRUE(where.has_value());
    EXPECT_EQ(*where, std::string(lhs) + " >= :p1");
    ASSERT_EQ(sql.args.size(), 1u);
    // Only the column side is rendered here; the bound argument is still a time value.
    EXPECT_TRUE(sql.args[0].IsTime());
  }
  // A plain time value is compared directly, without rendering the column.
  Sql sql;
  auto where = TranslateFilter(Dialect::kPostgres, {{"createTime", Value(*t)}}, &sql);
  EXPECT_EQ(where.value_or(""), R"("createTime" = :p1)");
}

// Quotes that wrap a whole key are removed in both dialects, even though MySQL quotes with
// backticks. A quote character inside the name is kept and doubled.
TEST(FilterTest, ColumnsAreQuotedWithTheDialectsEscaping) {
  Check(Dialect::kPostgres, {{R"({"a\"b":1})", R"("a""b" = :p1)", "[1.0]"},
                             {R"({"\"name\"":1})", R"("name" = :p1)", "[1.0]"}});
  Check(Dialect::kMySQL, {{R"({"a`b":1})", "`a``b` = :p1", "[1.0]"},
                          {R"({"\"name\"":1})", "`name` = :p1", "[1.0]"}});
}

// Unlike a dropped operator, these inputs fail the whole translation, also from inside a group.
// Leaving out just the bad condition would make the filter match more rows than asked for.
TEST(FilterTest, RejectsWhatCannotBeWrittenSafely) {
  const char* bad[] = {
      R"({"a' OR '1'='1":1})",     // single quote in a column
      R"({"a:p1":1})",             // a placeholder inside a column
      R"({"":1})",                 // empty column
      R"({"\"\"":1})",             // nothing left after unwrapping
      R"({"n":{"$gt":[1,2]}})",    // a list where one value belongs
      R"({"n":{"$eq":{"a":1}}})",  // an object where one value belongs
      R"({"n":{"$in":[[1]]}})",    // nested list in IN
      R"({"$or":[{"x'":1}]})",     // bad column inside a group
      R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1})",  // 65 bytes
  };
  for (const char* f : bad) {
    auto v = Value::FromJSON(nlohmann::json::parse(f));
    // Reading the JSON must succeed first, so that the refusal checked below comes from the
    // translation itself.
    ASSERT_TRUE(v.has_value());
    Sql sql;
    auto where = TranslateFilter(Dialect::kPostgres, v->AsObject(), &sql);
    EXPECT_FALSE(where.has_value()) << f << " gave " << where.value_or("");
  }
}

TEST(FilterTest, DeepNestingFailsInsteadOfOverflowing) {
  Value v = Value(Value::Object{{"a", Value(1)}});
  // Each pass wraps the value in another list and another object, giving 200 nested groups.
  // Building them as Values avoids the JSON parser, whose own nesting limit would otherwise stop
  // the document before the translation saw it.
  for (int i = 0; i < 200; ++i) v = Value(Value::Object{{"$or", Value(Value::List{v})}});
  Sql sql;
  EXPECT_FALSE(TranslateFilter(Dialect::kSQLite, v.AsObject(), &sql).has_value());
}

}  // namespace
}  // namespace store
