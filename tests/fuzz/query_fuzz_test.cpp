// Replays the fuzzer's seed corpus through the statement checker in the ordinary build, and
// checks that the checker itself catches statements with text that escaped quoting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fuzz/sql_checker.h"
#include "tests/support/test_env.h"

namespace fuzzing {
namespace {

// The expectation is per file and does not stop the loop, so one run reports every seed that
// breaks a rule, with its path. A seed whose text does not parse as a query document also yields
// nullopt.
TEST(QueryFuzzTest, SeedCorpusPassesTheChecker) {
  int seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(testsupport::SourcePath("tests/fuzz/corpus"))) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(CheckDocument(text.str()), std::nullopt) << entry.path();
    ++seen;
  }
  // With an empty directory the loop would check nothing and still pass; the floor turns that into
  // a failure.
  EXPECT_GE(seen, 5);
}

// Each entry breaks a rule of its own. In the fourth, the doubled quote after a keeps the
// identifier open until it meets the colon of :p1. In the last, the dashes scan as a number and
// the bare word x is what gets refused.
TEST(QueryFuzzTest, CheckerCatchesEscapedText) {
  using store::Dialect;
  using store::Sql;
  struct Case {
    Dialect d;
    Sql sql;
  } bad[] = {
      {Dialect::kPostgres, Sql{R"(SELECT * FROM "t" WHERE name = :p1)", {store::Value(1)}}},
      {Dialect::kPostgres, Sql{R"(SELECT * FROM "t"; DROP TABLE x)", {}}},
      {Dialect::kPostgres, Sql{R"(SELECT * FROM "t" WHERE "a" = 'x')", {}}},
      {Dialect::kPostgres, Sql{R"(SELECT * FROM "t" WHERE "a"" = :p1)", {store::Value(1)}}},
      {Dialect::kMySQL, Sql{R"(SELECT * FROM `t` WHERE "a" = :p1)", {store::Value(1)}}},
      {Dialect::kSQLite, Sql{R"(SELECT * FROM "t" WHERE "a" = :p2)", {store::Value(1)}}},
      {Dialect::kSQLite, Sql{R"(SELECT * FROM "t" WHERE "a" = :p1)", {}}},
      {Dialect::kSQLite, Sql{R"(SELECT * FROM "t" -- x)", {}}},
  };
  for (const auto& c : bad) EXPECT_NE(CheckStatement(c.d, c.sql), std::nullopt) << c.sql.text;
  // The accepted counterpart: a doubled backtick, a date format whose colons are not taken for
  // placeholders, and plain numbers.
  EXPECT_EQ(
      CheckStatement(Dialect::kMySQL,
                     Sql{"SELECT `a``b` FROM `p`.`t` WHERE DATE_FORMAT(`c`,'%Y-%m-%d %H:%i:%s') "
                         ">= :p1 LIMIT 5 OFFSET 1",
                         {store::Value("x")}}),
      std::nullopt);
}

}  // namespace
}  // namespace fuzzing
