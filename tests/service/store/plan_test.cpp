// Query composition: projection and sort reduction, paging rules, counting, grouping with the
// date formats of each dialect, aggregates, and the table definitions of a column declaration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/store/plan.h"

namespace store {
namespace {

// The record the typed tests share. Column positions matter: rows, the update mask and the
// columns[1] and columns[2] lookups below follow this order. The name "on" is an SQL keyword and
// its comment holds an apostrophe, so both depend on correct quoting.
const Schema& TestSchema() {
  static const Schema s{{
      Column{.name = "id", .size = 30, .primary_key = true, .comment = "唯一标识"},
      Column{.name = "name", .unique = true, .comment = "名称"},
      Column{.name = "time", .type = ColumnType::kTime, .index = "idx_time", .comment = "时间"},
      Column{.name = "on", .type = ColumnType::kBool, .nullable = true, .comment = "it's on"},
  }};
  return s;
}

// Parses a query and composes its statements for a table reference "T", which is inserted as
// given. A null schema stands for untyped rows, whose keys are not checked against any columns. On
// failure it returns an empty plan, so the caller's comparison runs and the test goes on.
SelectPlan Build(Dialect d, const char* query, const Schema* schema = &TestSchema()) {
  auto q = QueryOption::Parse(query);
  EXPECT_TRUE(q.has_value()) << query;
  auto plan = BuildSelect(d, "T", schema, *q);
  EXPECT_TRUE(plan.has_value()) << query << ": " << (plan ? "" : plan.error().Text());
  return plan.value_or(SelectPlan{});
}

// The limit decides: a skip without a limit adds nothing, and a negative value in either one drops
// the whole clause, so skip -1 with limit 5 is unpaged. Zero is a real limit and is written out.
TEST(PlanTest, PagingRules) {
  struct Case {
    const char* query;
    const char* tail;
  } cases[] = {
      {R"({"skip":10})", ""},           {R"({"skip":10,"limit":5})", " LIMIT 5 OFFSET 10"},
      {R"({"limit":5})", " LIMIT 5"},   {R"({"limit":-1})", ""},
      {R"({"skip":-1,"limit":5})", ""}, {R"({"skip":3,"limit":-1})", ""},
      {R"({"limit":0})", " LIMIT 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(Dialect::kSQLite, c.query, nullptr).rows.text,
              std::string("SELECT * FROM T") + c.tail)
        << c.query;
  }
  // A typed record without projection selects its own columns, never "*".
  auto typed = Build(Dialect::kSQLite, "{}");
  EXPECT_EQ(typed.rows.text, R"(SELECT "id","name","time","on" FROM T)");
  EXPECT_FALSE(typed.star);
  // The star flag marks a plan whose column list is not known before the rows arrive.
  EXPECT_TRUE(Build(Dialect::kSQLite, "{}", nullptr).star);
}

// Keys that are not columns of the record are dropped without an error, and so is a sort direction
// other than 1 or -1, such as the 2 for name. The document lists time before id, yet id is sorted
// first: the order of sort keys in the document is not kept.
TEST(PlanTest, SortAndProjectionAreReducedToTheRecordsColumns) {
  auto p =
      Build(Dialect::kPostgres,
            R"({"project":{"name":1,"nope":1,"":1},"sort":{"time":1,"id":-1,"name":2,"x":1}})");
  EXPECT_EQ(p.rows.text, R"(SELECT "name" FROM T ORDER BY "id" desc,"time" asc)");
  // Untyped rows keep every key, quoted.
  auto u = Build(Dialect::kMySQL, R"({"project":{"a b":1},"sort":{"c":-1}})", nullptr);
  EXPECT_EQ(u.rows.text, "SELECT `a b` FROM T ORDER BY `c` desc");
  // A projection key that cannot be quoted fails the query rather than being written.
  auto q = QueryOption::Parse(R"({"project":{"x'y":1}})");
  // The key x'y is checked even without a schema, since an untyped key goes into the statement as
  // a quoted name.
  EXPECT_FALSE(BuildSelect(Dialect::kMySQL, "T", nullptr, *q).has_value());
}

// The count must cover every matching row and not one page, so it has the filter but neither LIMIT
// nor OFFSET.
TEST(PlanTest, CountIgnoresPagingAndShareTheFilter) {
  auto p =
      Build(Dialect::kSQLite, R"({"filter":{"name":"a"},"skip":1,"limit":2,"withCount":true})");
  EXPECT_EQ(p.count.text, R"(SELECT count(*) FROM T WHERE "name" = :p1)");
  EXPECT_EQ(p.rows.text,
            R"(SELECT "id","name","time","on" FROM T WHERE "name" = :p1 LIMIT 2 OFFSET 1)");
  // The two statements run separately, and both use :p1, so each needs its own full list of
  // arguments.
  EXPECT_EQ(p.count.args, p.rows.args);
}

// The leading $ of "$time" marks a column and is removed. Date groups are sorted by their alias,
// which gives the days in ascending order.
TEST(PlanTest, GroupByDayWithSumPerDialect) {
  const char* q = R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}},)"
                  R"("groupFields":{"n":{"$sum":1}}})";
  EXPECT_EQ(
      Build(Dialect::kPostgres, q).rows.text,
      R"(SELECT sum(1) AS "n",to_char("time",'YYYY-MM-DD') AS "day" FROM T GROUP BY "day" ORDER BY "day" asc)");
  EXPECT_EQ(Build(Dialect::kMySQL, q).rows.text,
            "SELECT sum(1) AS `n`,DATE_FORMAT(`time`,'%Y-%m-%d') AS `day` FROM T GROUP BY `day` "
            "ORDER BY `day` asc");
  EXPECT_EQ(
      Build(Dialect::kSQLite, q).rows.text,
      R"(SELECT sum(1) AS "n",strftime('%Y-%m-%d',"time") AS "day" FROM T GROUP BY "day" ORDER BY "day" asc)");
  auto p = Build(Dialect::kSQLite, q);
  // Only the computed column is listed; the group key "day" is not an aggregate.
  EXPECT_EQ(p.aggregate_names, std::vector<std::string>{"n"});
  // The grouped query is wrapped so that the count gives the number of groups. A count(*) placed
  // directly in it would give one number per group. The sort is left out, as it cannot change a
  // count.
  EXPECT_EQ(
      p.count.text,
      R"(SELECT count(*) FROM (SELECT sum(1) AS "n",strftime('%Y-%m-%d',"time") AS "day" FROM T GROUP BY "day") AS grouped_rows)");
}

// The dialects disagree on format letters, so a format cannot be passed through: minutes are MI on
// PostgreSQL, %i on MySQL and %M on SQLite, while %M on MySQL is the name of the month.
TEST(PlanTest, DatePartFormatsOfEachDialect) {
  struct Case {
    const char* word;
    const char* postgres;
    const char* mysql;
    const char* sqlite;
  } cases[] = {
      {"$hour", "HH24", "%H", "%H"},
      {"$minute", "MI", "%i", "%M"},
      {"$month", "MM", "%m", "%m"},
      {"$week", "WW", "%U", "%W"},
      {"$dayOfWeek", "D", "%w", "%w"},
      {"$dayOfMonth", "DD", "%d", "%d"},
      {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
  };
  for (const auto& c : cases) {
    std::string q = std::string(R"({"groupBy":{"g":{")") + c.word + R"(":"$time"}}})";
    EXPECT_EQ(Build(Dialect::kPostgres, q.c_str()).rows.text,
              std::string(R"(SELECT to_char("time",')") + c.postgres +
                  R"(') AS "g" FROM T GROUP BY "g" ORDER BY "g" asc)");
    EXPECT_EQ(Build(Dialect::kMySQL, q.c_str()).rows.text,
              std::string("SELECT DATE_FORMAT(`time`,'") + c.mysql +
                  "') AS `g` FROM T GROUP BY `g` ORDER BY `g` asc");
    EXPECT_EQ(Build(Dialect::kSQLite, q.c_str()).rows.text,
              std::string("SELECT strftime('") + c.sqlite +
                  R"(',"time") AS "g" FROM T GROUP BY "g" ORDER BY "g" asc)");
  }
  // The first entry of a row is the format in the query, followed by the expected PostgreSQL,
  // MySQL and SQLite formats. The T between date and time turns into a space.
  const char* to_string[][4] = {
      {"%Y", "YYYY", "%Y", "%Y"},
      {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
      {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
      {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
      {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
  };
  for (const auto& f : to_string) {
    // The date column is written here without the leading $, which is accepted as well as "$time".
    std::string q = std::string(R"({"groupBy":{"g":{"$dateToString":{"format":")") + f[0] +
                    R"(","date":"time"}}}})";
    // The surrounding quotes are part of the search, so the whole format must match; a bare %Y
    // would also be found inside %Y-%m.
    EXPECT_NE(Build(Dialect::kPostgres, q.c_str()).rows.text.find(std::string("'") + f[1] + "'"),
              std::string::npos);
    EXPECT_NE(Build(Dialect::kMySQL, q.c_str()).rows.text.find(std::string("'") + f[2] + "'"),
              std::string::npos);
    EXPECT_NE(Build(Dialect::kSQLite, q.c_str()).rows.text.find(std::string("'") + f[3] + "'"),
              std::string::npos);
  }
}

// Grouping by a plain column adds no ORDER BY, unlike grouping by a date. If no group key yields
// anything, the statement selects "*" and not the record's own columns.
TEST(PlanTest, GroupByColumnAndEmptyText) {
  EXPECT_EQ(Build(Dialect::kPostgres, R"({"groupBy":{"t":"$table"}})").rows.text,
            R"(SELECT "table" AS "t" FROM T GROUP BY "table")");
  // Empty text means that the key itself is the column, so no alias is needed.
  EXPECT_EQ(Build(Dialect::kPostgres, R"({"groupBy":{"event":""}})").rows.text,
            R"(SELECT "event" FROM T GROUP BY "event")");
  // Unknown words, wrong formats and non-text columns add nothing.
  EXPECT_EQ(
      Build(
          Dialect::kPostgres,
          R"({"groupBy":{"g":{"$year":"$time","$hour":5,"$dateToString":{"format":"%H","date":"time"}}}})")
          .rows.text,
      "SELECT * FROM T");
}

// An object under an aggregate is replaced by its inner functions, which share the outer alias:
// "c" yields both a count and a min. Entries d to g add nothing: an object as the innermost
// argument, an unknown function, text in place of an object, and a boolean argument.
TEST(PlanTest, AggregateArgumentsAreNumbersOrColumnsOnly) {
  auto p =
      Build(Dialect::kPostgres,
            R"({"groupFields":{"a":{"$avg":"$value"},"b":{"$max":2.5},)"
            R"("c":{"$sum":{"$count":"id","$min":"1); DROP TABLE t; --"}},)"
            R"("d":{"$sum":{"$avg":{"x":1}}},"e":{"$median":"v"},"f":"$x","g":{"$sum":true}}})",
            nullptr);
  // "1); DROP TABLE t; --" is taken as a column name and quoted, never as text.
  EXPECT_EQ(p.rows.text, R"(SELECT avg("value") AS "a",max(2.5) AS "b",count("id") AS "c",)"
                         R"(min("1); DROP TABLE t; --") AS "c" FROM T)");
  // A name that cannot be quoted is an error here and is not skipped like the unusable entries
  // above. The same holds for a group key.
  auto q = QueryOption::Parse(R"({"groupFields":{"n":{"$sum":"a'b"}}})");
  EXPECT_FALSE(BuildSelect(Dialect::kSQLite, "T", nullptr, *q).has_value());
  q = QueryOption::Parse(R"({"groupBy":{"x'":""}})");
  EXPECT_FALSE(BuildSelect(Dialect::kSQLite, "T", nullptr, *q).has_value());
}

// CreateTableSql returns statements to be run in order, with the table first because the later
// ones refer to it.
TEST(PlanTest, TableDefinitionsPerDialect) {
  auto pg = CreateTableSql(Dialect::kPostgres, "p1", "t", TestSchema());
  EXPECT_EQ(
      pg[0],
      R"(CREATE TABLE IF NOT EXISTS "p1"."t" ("id" varchar(30) NOT NULL,"name" text NOT NULL,)"
      R"("time" timestamp NOT NULL,"on" boolean,PRIMARY KEY ("id")))");
  EXPECT_EQ(pg[1], R"(COMMENT ON COLUMN "p1"."t"."id" IS '唯一标识')");
  EXPECT_EQ(pg[2], R"(CREATE UNIQUE INDEX IF NOT EXISTS "uni_t_name" ON "p1"."t" ("name"))");
  // Index names on PostgreSQL share one namespace per schema, so the declared idx_time gets the
  // table's name in front. MySQL keeps index names per table and uses idx_time unchanged.
  EXPECT_EQ(pg[4], R"(CREATE INDEX IF NOT EXISTS "t_idx_time" ON "p1"."t" ("time"))");
  EXPECT_EQ(pg.back(), R"(COMMENT ON COLUMN "p1"."t"."on" IS 'it''s on')");

  auto my = CreateTableSql(Dialect::kMySQL, "p1", "t", TestSchema());
  // MySQL takes comments and keys inside the table definition, so a single statement is enough.
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my[0],
            "CREATE TABLE IF NOT EXISTS `p1`.`t` (`id` varchar(30) NOT NULL COMMENT '唯一标识',"
            "`name` varchar(191) NOT NULL COMMENT '名称',UNIQUE KEY `uni_t_name` (`name`),"
            "`time` datetime NOT NULL COMMENT '时间',KEY `idx_time` (`time`),"
            "`on` boolean COMMENT 'it''s on',PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4");

  auto lite = CreateTableSql(Dialect::kSQLite, "ignored", "t", TestSchema());
  // Searching backwards from position 0 can only match at the start, so this checks a prefix and
  // leaves the rest of the definition open.
  EXPECT_EQ(lite[0].rfind(
                R"(CREATE TABLE IF NOT EXISTS "t" ("id" varchar(30) NOT NULL /* 唯一标识 */)", 0),
            0u);
  // Column comments are written inside the SQLite definition and need no statements of their own,
  // which moves the time index from position 4 to 2.
  EXPECT_EQ(lite[2], R"(CREATE INDEX IF NOT EXISTS "t_idx_time" ON "t" ("time"))");
  // Columns added to a table with rows get a value for them.
  EXPECT_EQ(ColumnDefinition(Dialect::kPostgres, TestSchema().columns[1], true),
            "text NOT NULL DEFAULT ''");
  // The time column loses its NOT NULL when it is added later, because existing rows have no time
  // to put there; they hold null.
  EXPECT_EQ(ColumnDefinition(Dialect::kPostgres, TestSchema().columns[2], true), "timestamp");
}

// Row values are matched to columns by position, so a row must follow the order of the schema.
TEST(PlanTest, InsertAndUpdateBindEveryValue) {
  Row row{Value("i1"), Value("n"), Value(), Value(true)};
  Sql ins = InsertSql(Dialect::kMySQL, "`p`.`t`", TestSchema(), row);
  // The null time is bound as :p3 like any other value and is not left out of the column list.
  EXPECT_EQ(ins.text, "INSERT INTO `p`.`t` (`id`,`name`,`time`,`on`) VALUES (:p1,:p2,:p3,:p4)");
  EXPECT_EQ(ins.args, row);
  Sql upd;
  // The mask says which columns to write. The primary key is skipped even though its flag is true,
  // and placeholders count the columns written and not their positions, so the fourth column gets
  // :p2.
  upd.text = UpdateSet(Dialect::kPostgres, "T", TestSchema(), row, {true, true, false, true}, &upd);
  EXPECT_EQ(upd.text, R"(UPDATE T SET "name"=:p1,"on"=:p2)");
  Sql none;
  // With only the key flagged there is nothing to set, and the empty text tells the caller that no
  // update is needed.
  EXPECT_EQ(
      UpdateSet(Dialect::kPostgres, "T", TestSchema(), row, {true, false, false, false}, &none),
      "");
}

}  // namespace
}  // namespace store
