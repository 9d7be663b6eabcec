// Replays every fuzzer's seed corpus and the cases its findings left behind through the checks
// the fuzzers run, and checks that the statement checker itself catches text that escaped quoting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fuzz/checks.h"
#include "tests/fuzz/sql_checker.h"
#include "tests/support/test_env.h"

namespace fuzzing {
namespace {

struct Target {
  const char* name;
  Finding (*check)(std::string_view);
};

// Each name is also the folder under tests/fuzz/corpus that holds the inputs for its check, so a
// new fuzzer needs both an entry here and a folder of that name.
constexpr Target kTargets[] = {
    {"store_query_fuzzer", CheckQueryDocument}, {"config_document_fuzzer", CheckConfigDocument},
    {"http_request_fuzzer", CheckHttpRequest},  {"grpc_metadata_fuzzer", CheckStreamMetadata},
    {"base_json_fuzzer", CheckBoundedJson},     {"cron_expression_fuzzer", CheckCronExpression},
    {"util_time_text_fuzzer", CheckTimeText},
};

class FuzzReplayTest : public ::testing::Test {
 protected:
  // Runs once before the tests, as LLVMFuzzerInitialize does for the fuzzers, so an input meets
  // the same time zone in both.
  static void SetUpTestSuite() { PrepareProcess(); }
};

TEST_F(FuzzReplayTest, EveryCorpusPassesItsCheck) {
  for (const auto& target : kTargets) {
    const auto dir =
        std::filesystem::path(testsupport::SourcePath("tests/fuzz/corpus")) / target.name;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      // Binary mode hands the check the exact bytes of the file, as the fuzzer would.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // A broken property does not stop the loop, so one run reports every failing file by its
      // path.
      EXPECT_EQ(target.check(text.str()), std::nullopt) << entry.path();
      ++seen;
    }
    EXPECT_GT(seen, 0) << dir;  // a folder left empty would check nothing
  }
}

// The bad statements are, in order: an unquoted column, a second statement, a literal in place of
// a bound value, a doubled quote that keeps the name open, double quotes in MySQL, :p2 with one
// value bound, :p1 with none, and a trailing comment.
TEST_F(FuzzReplayTest, StatementCheckerCatchesEscapedText) {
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
  // The counterpart that must pass, or a checker refusing everything would satisfy the loop above.
  // It holds a doubled backtick inside a name, a date format literal and plain LIMIT numbers, with
  // one value for :p1.
  EXPECT_EQ(
      CheckStatement(Dialect::kMySQL,
                     Sql{"SELECT `a``b` FROM `p`.`t` WHERE DATE_FORMAT(`c`,'%Y-%m-%d %H:%i:%s') "
                         ">= :p1 LIMIT 5 OFFSET 1",
                         {store::Value("x")}}),
      std::nullopt);
}

}  // namespace
}  // namespace fuzzing
