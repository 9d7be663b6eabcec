// The query language against real SQLite, PostgreSQL and MariaDB: every operator, JSON-path
// equality, grouping by day with a sum, relative time words, and injection attempts through every
// key and value of a query document.
#include "errors/codes.h"
#include "tests/service/store/store_fixture.h"

namespace store::testing {
namespace {

// Checks what query documents select on three databases by running them against real tables.
// `SaveSample` writes four rows with deliberate gaps, and `Matching` wraps a filter into a
// document, runs it through the fixture's `Ids` and returns the ids in ascending order, so most
// cases are a filter beside an expected id list. A test has to save its own rows first, because
// the fixture only opens a store and picks an unused project. The injection test also plants a
// one-row `Canary` table and counts it after each attack. The instantiation at the end repeats the
// tests for each dialect.
struct Canary {
  std::string id;
  static std::string_view TableName() { return "canary"; }
  static const Fields<Canary>& StoreFields() {
    static const auto* f =
        &(*new Fields<Canary>())
             .Add(Column{.name = "id", .size = 30, .primary_key = true}, &Canary::id);
    return *f;
  }
};

// A fixture class of its own gives these tests their own suite name, so they are instantiated
// apart from the tests written directly on `StoreTest`.
class QueryTest : public StoreTest {
 protected:
  // The gaps matter as much as the values: c and d have no `device` and no `on`, and d has no `n`
  // either. The cases on null, `$exists` and `on` rest on them, so filling a gap changes expected
  // lists.
  void SaveSample() {
    std::vector<Item> items{
        {.id = "a",
         .name = "alpha",
         .device = R"({"settings":{"ip":"10.0.0.1"},"port":502,"on":true})",
         .on = true,
         .n = 1},
        {.id = "b",
         .name = "beta",
         .device = R"({"settings":{"ip":"10.0.0.2"},"port":503,"on":false})",
         .on = false,
         .n = 2},
        {.id = "c", .name = "gamma", .n = 3},
        {.id = "d", .name = "alphabet", .note = "x"},
    };
    for (const auto& it : items) {
      auto r = db_->Save(ctx_, project_, "items", it);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
  }

  // `filter` is pasted in as raw JSON and must be a complete object: `{"n":null}` becomes
  // `{"sort":{"id":1},"filter":{"n":null}}`. The sort fixes the row order, which lets callers
  // compare whole lists.
  std::vector<std::string> Matching(const std::string& filter) {
    return Ids(R"({"sort":{"id":1},"filter":)" + filter + "}");
  }
};

using IdList = std::vector<std::string>;

TEST_P(QueryTest, EachOperator) {
  SaveSample();
  // `want` has to be in ascending id order. A null column fails ordinary comparisons, so `$ne` 2
  // gives a and c but not d, whose `n` is null. An empty `$in` matches no row and an empty `$nin`
  // excludes none, while an `$in` given a plain text instead of a list puts no limit on the rows:
  // all four come back.
  struct Case {
    const char* filter;
    IdList want;
  } cases[] = {
      {R"({"name":"alpha"})", {"a"}},
      {R"({"n":{"$gt":1,"$lte":3}})", {"b", "c"}},
      {R"({"n":{"$gte":2}})", {"b", "c"}},
      {R"({"n":{"$lt":2}})", {"a"}},
      {R"({"n":{"$eq":3}})", {"c"}},
      {R"({"n":{"$ne":2}})", {"a", "c"}},
      {R"({"n":{"$ne":null}})", {"a", "b", "c"}},
      {R"({"n":null})", {"d"}},
      {R"({"name":{"$in":["alpha","beta"]}})", {"a", "b"}},
      {R"({"name":{"$nin":["alpha","beta"]}})", {"c", "d"}},
      {R"({"name":["gamma","zeta"]})", {"c"}},
      {R"({"name":{"$in":"alpha"}})", {"a", "b", "c", "d"}},
      {R"({"name":{"$in":[]}})", {}},
      {R"({"name":{"$nin":[]}})", {"a", "b", "c", "d"}},
      {R"({"n":{"$exists":false}})", {"d"}},
      {R"({"device":{"$exists":true}})", {"a", "b"}},
      {R"({"name":{"$regex":"^alp"}})", {"a", "d"}},
      {R"({"name":{"$regex":"ta$"}})", {"b"}},
      {R"({"name":{"$regex":"mm"}})", {"c"}},
      {R"({"name":{"$regex":""}})", {"a", "b", "c", "d"}},
      {R"({"id":{"$not":"a"}})", {"b", "c", "d"}},
      {R"({"id":{"$not":{"$in":["a","b"]}}})", {"c", "d"}},
      {R"({"n":{"$not":null}})", {"a", "b", "c"}},
      {R"({"name":{"$not":{"$regex":"^alp"}}})", {"b", "c"}},
      {R"({"$or":[{"name":"alpha"},{"n":3}]})", {"a", "c"}},
      {R"({"$or":[{"name":{"$regex":"^alp"},"n":1},{"id":"b"}]})", {"a", "b"}},
      {R"({"$and":[{"n":{"$gte":1}},{"n":{"$lte":2}}]})", {"a", "b"}},
      {R"({"$or":{"name":"alpha","n":1}})", {"a"}},
      {R"({"on":true})", {"a"}},
      {R"({"on":false})", {"b"}},
      {R"({"name":{"$gte":"b","$lt":"c"}})", {"b"}},
  };
  // EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the filter text
  // tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(Matching(c.filter), c.want) << c.filter;
}

// Read as a text, `nope` would fail silently in two ways: 'nope' = 'x' is false for each row and
// lists nothing, 'nope' <> 'x' is true and lists all four. Hence both queries, and the row count
// in the failure message. The table has to exist, since a plain listing of a project not yet
// written to succeeds with 0.
TEST_P(QueryTest, UnknownColumnIsAnErrorNotAText) {
  SaveSample();
  // SQLite would read an unknown double-quoted name as a text; the store turns that off.
  for (const char* query : {R"({"filter":{"nope":"x"}})", R"({"filter":{"nope":{"$ne":"x"}}})"}) {
    std::vector<Item> items;
    auto r = db_->FindFilter(ctx_, project_, "items", &items, *QueryOption::Parse(query));
    ASSERT_FALSE(r.has_value()) << query << " listed " << items.size();
    EXPECT_EQ(CodeOf(r.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 400}));
  }
}

TEST_P(QueryTest, JsonPathEquality) {
  SaveSample();
  // The part before the first dot names the column, the rest is the path inside its JSON text.
  // Numbers and booleans are compared as such, and a bare list means any of its values. Rows c and
  // d have no `device`, so `device.on` false finds b alone: a missing path is not false.
  struct Case {
    const char* filter;
    IdList want;
  } cases[] = {
      {R"({"device.settings.ip":"10.0.0.1"})", {"a"}},
      {R"({"device.settings.ip":{"$eq":"10.0.0.2"}})", {"b"}},
      {R"({"device.settings.ip":["10.0.0.1","10.0.0.2"]})", {"a", "b"}},
      {R"({"device.port":502})", {"a"}},
      {R"({"device.on":true})", {"a"}},
      {R"({"device.on":false})", {"b"}},
      {R"({"device.settings.ip":"10.0.0.9"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Matching(c.filter), c.want) << c.filter;
}

TEST_P(QueryTest, GroupByDayWithSum) {
  // Rows b and c lie only 40 minutes apart, on either side of midnight. If the day were taken with
  // an hour's shift either way, one of them would change groups and the counts and totals below
  // would no longer fit.
  for (auto [id, t, n] :
       {std::tuple{"a", "2024-05-01 10:00:00", 1}, std::tuple{"b", "2024-05-01 23:30:00", 2},
        std::tuple{"c", "2024-05-02 00:10:00", 5}}) {
    Item it{.id = id, .name = "g", .n = n, .createTime = *util::ParseTimeText(t)};
    ASSERT_TRUE(db_->Save(ctx_, project_, "items", it).has_value());
  }
  auto q = QueryOption::Parse(
      R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}},)"
      R"("groupFields":{"count":{"$sum":1},"total":{"$sum":"$n"}},"withCount":true})");
  ASSERT_TRUE(q.has_value());
  Rows rows;
  // A null item list together with `rows` asks for untyped results, since `day`, `count` and
  // `total` are no fields of `Item`. With `withCount` the returned number counts the groups, 2
  // here, and not the 3 rows behind them.
  auto groups = db_->FindFilter(ctx_, project_, "items", nullptr, *q, &rows);
  ASSERT_TRUE(groups.has_value()) << groups.error().Text();
  EXPECT_EQ(*groups, 2);
  ASSERT_EQ(rows.rows.size(), 2u);
  // Finds a column's position by its name, so the checks don't depend on the column order. It
  // holds `rows` by reference and therefore still works after `rows` is refilled below.
  auto col = [&](const std::string& name) {
    for (size_t i = 0; i < rows.names.size(); ++i) {
      if (rows.names[i] == name) return static_cast<int>(i);
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
  };
  // The document has no sort, yet these checks rely on the days arriving in ascending order.
  EXPECT_EQ(rows.rows[0][col("day")], Value("2024-05-01"));
  EXPECT_EQ(ValueToInt(rows.rows[0][col("count")]), 2);
  // 1 + 2 from rows a and b. A sum of integers comes back as a decimal type on some of the
  // databases, so it is converted before comparing.
  EXPECT_EQ(ValueToInt(rows.rows[0][col("total")]), 3);
  EXPECT_EQ(rows.rows[1][col("day")], Value("2024-05-02"));
  EXPECT_EQ(ValueToInt(rows.rows[1][col("total")]), 5);
  EXPECT_TRUE(rows.rows[1][col("count")].IsNumber());
  // Grouping by a column under another name.
  q = QueryOption::Parse(R"({"groupBy":{"t":"$name"},"groupFields":{"c":{"$count":"id"}}})");
  // All three rows are named "g", so one group is expected. `rows` is emptied first so that
  // nothing of the daily groups is left in it.
  rows = {};
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "items", nullptr, *q, &rows).has_value());
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][col("t")], Value("g"));
}

TEST_P(QueryTest, RelativeTimeWordsAndTimeTexts) {
  // Keeps the ten characters of today's date and sets the hour to 12. Noon is far enough from
  // midnight that 24 hours less still falls on yesterday, even if a clock change moves it by an
  // hour.
  auto noon = *util::ParseTimeText(
      util::FormatDateTime(util::Now()).substr(0, 10) + " 12:00:00");
  auto yesterday = noon - std::chrono::hours(24);
  ASSERT_TRUE(db_->Save(ctx_, project_, "items", Item{.id = "t", .name = "x", .createTime = noon})
                  .has_value());
  ASSERT_TRUE(
      db_->Save(ctx_, project_, "items", Item{.id = "y", .name = "x", .createTime = yesterday})
          .has_value());
  EXPECT_EQ(Matching(R"({"createTime":"今天"})"), IdList{"t"});
  EXPECT_EQ(Matching(R"({"createTime":"昨天"})"), IdList{"y"});
  // "The previous 3 days" leaves out today, so t at noon today must not appear.
  EXPECT_EQ(Matching(R"({"createTime":"前3天"})"), IdList{"y"});
  // Whether yesterday belongs to this week or the last depends on the day the test runs: on the
  // first day of a week the sizes are 1 + 1, otherwise 2 + 0. Only their sum is fixed.
  EXPECT_EQ(
      Matching(R"({"createTime":"本周"})").size() + Matching(R"({"createTime":"上周"})").size(),
      2u);
  EXPECT_EQ(Matching(R"({"createTime":"明天"})"), IdList{});
  std::string exact = util::FormatDateTime(noon);
  EXPECT_EQ(Matching(R"({"createTime":")" + exact + R"("})"), IdList{"t"});
  // The bounds meet exactly at noon: `$gte` includes t, and `$lt` below excludes it and leaves y.
  EXPECT_EQ(Matching(R"({"createTime":{"$gte":")" + exact + R"("}})"), IdList{"t"});
  EXPECT_EQ(Matching(R"({"createTime":{"$lt":")" + exact + R"("}})"), IdList{"y"});
  // Time words have to be resolved inside a nested condition too. No row has the id "none", so
  // only the first branch can match.
  EXPECT_EQ(Matching(R"({"$or":[{"createTime":"昨天"},{"id":"none"}]})"), IdList{"y"});
}

// Every attack goes through the real statements; the canary table and the data must survive,
// and no error may show statement text.
TEST_P(QueryTest, InjectionThroughKeysAndValues) {
  SaveSample();
  ASSERT_TRUE(db_->Save(ctx_, project_, "canary", Canary{.id = "alive"}).has_value());
  // Each entry must be valid JSON, because the loop requires `Parse` to accept it and the store to
  // deal with it. The entry marked `js` needs that delimiter: its text contains a closing
  // parenthesis followed by a quote, which would end an ordinary raw string early.
  const char* attacks[] = {
      R"({"filter":{"name\" = 'x' OR 1=1; DROP TABLE canary; --":1}})",
      R"({"filter":{"name\" OR 1=1 OR \"":1}})",
      R"({"filter":{"name` OR 1=1 OR `":1}})",
      R"({"filter":{"\"name\" OR 1=1 --\"":"x"}})",
      R"({"filter":{"name":"x' OR '1'='1"}})",
      R"({"filter":{"name":{"$regex":"' OR 1=1 --"}}})",
      R"({"filter":{"name":{"$in":["a'); DROP TABLE canary; --"]}}})",
      R"({"filter":{"device.x') OR ('1'='1":"v"}})",
      R"({"filter":{"device.settings.ip\" OR 1=1 --":"v"}})",
      R"({"filter":{"$or":[{"name\"; DROP TABLE canary; --":1}]}})",
      R"({"sort":{"name; DROP TABLE canary":1}})",
      R"({"sort":{"name\" desc; DROP TABLE canary; --":1}})",
      R"({"project":{"* FROM canary; DROP TABLE canary; --":1}})",
      R"({"groupBy":{"x\" FROM canary; --":"$name"}})",
      R"({"groupBy":{"g":"$name`); DROP TABLE canary; --"}})",
      R"({"groupBy":{"g":"$name\"); DROP TABLE canary; --"}})",
      R"({"groupBy":{"d":{"$dateToString":{"format":"%Y","date":"$createTime\"); DROP TABLE canary; --"}}}})",
      R"({"groupBy":{"g":""},"groupFields":{"n":{"$sum":"1); DROP TABLE canary; --"}}})",
      R"js({"groupBy":{"g":""},"groupFields":{"n":{"$sum":{"$max":"(SELECT count(*) FROM canary)"}}}})js",
      R"({"groupBy":{"g":""},"groupFields":{"n\"; DROP TABLE canary; --":{"$sum":1}}})",
      R"({"groupBy":{"name":""},"sort":{"name\"; DROP TABLE canary; --":1}})",
  };
  for (const char* attack : attacks) {
    auto q = QueryOption::Parse(attack);
    ASSERT_TRUE(q.has_value()) << attack;
    std::vector<Item> items;
    Rows rows;
    std::vector<errors::Error> failures;
    // The same document goes through two listings, a count, a delete and an update. Failing is
    // allowed, as an attack may be refused on one database and merely match nothing on another, so
    // errors are collected and examined afterwards. Attacks through sort, project or groupBy carry
    // no filter, and the final counts thus also demand that a delete or update without one changes
    // no row.
    auto typed = db_->FindFilter(ctx_, project_, "items", &items, *q);
    if (!typed) failures.push_back(typed.error());
    auto untyped = db_->FindFilter(ctx_, project_, "items", nullptr, *q, &rows);
    if (!untyped) failures.push_back(untyped.error());
    auto counted = db_->Count<Item>(ctx_, project_, "items", *q);
    if (!counted) failures.push_back(counted.error());
    auto deleted = db_->DeleteFilter(ctx_, project_, "items", *q);
    if (!deleted) failures.push_back(deleted.error());
    auto updated = db_->UpdateFilter(ctx_, project_, "items", Item{.note = "hit"}, *q);
    if (!updated) failures.push_back(updated.error());
    // A value never widens a filter: value attacks match nothing.
    if (q->filter.contains("name")) {
      EXPECT_TRUE(items.empty()) << attack;
    }
    for (const auto& e : failures) {
      EXPECT_EQ(CodeOf(e).first, errors::kCodeDatabase) << attack << ": " << e.Text();
      // Fragments of the store's own statements; an attack's own text may come back quoted in
      // a "column ... does not exist" message, so markers it contains are not looked for.
      for (std::string_view leak :
           {":p1", "LINE ", "while executing", "while preparing", "SELECT *",
            "SELECT count(*) FROM", "UPDATE ", "DELETE FROM", "near '", "\"items\"", "`items`"}) {
        // The attack with "(SELECT count(*) FROM canary)" contains one of the markers itself, so
        // that marker is skipped for it while the others are still looked for.
        if (std::string_view(attack).find(leak) != std::string_view::npos) continue;
        EXPECT_EQ(e.Text().find(leak), std::string::npos) << attack << ": " << e.Text();
      }
    }
    // A lost canary shows either way: a failed count reads as -1 and an emptied table as 0.
    EXPECT_EQ(db_->Count<Canary>(ctx_, project_, "canary", QueryOption{}).value_or(-1), 1)
        << attack;
    EXPECT_EQ(db_->Count<Item>(ctx_, project_, "items", QueryOption{}).value_or(-1), 4) << attack;
    // The update above would have written this note, so a count of 0 proves that no row was
    // touched.
    auto hit = QueryOption::Parse(R"({"filter":{"note":"hit"}})");
    EXPECT_EQ(db_->Count<Item>(ctx_, project_, "items", *hit).value_or(-1), 0) << attack;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, QueryTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         DialectLabel);

}  // namespace
}  // namespace store::testing
