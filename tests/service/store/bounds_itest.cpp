// Values and names at the edges of what the databases hold, on real SQLite, PostgreSQL and
// MariaDB: numbers far outside the integer range in filters and in reals read as whole numbers,
// index names derived past the identifier length, and the mode of the SQLite data folder.
#include <sys/stat.h>

#include <filesystem>

#include "errors/codes.h"
#include "tests/service/store/store_fixture.h"

namespace store::testing {
namespace {

class BoundsTest : public StoreTest {
 protected:
  // The indexes the database holds for `table` of the test's project.
  int64_t IndexCount(const std::string& table) {
    Sql sql;
    switch (GetParam()) {
      case Dialect::kSQLite:
        sql.text = "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = " +
                   sql.Bind(table);
        break;
      case Dialect::kPostgres:
        sql.text = "SELECT count(*) FROM pg_indexes WHERE schemaname = " + sql.Bind(project_);
        sql.text += " AND tablename = " + sql.Bind(table);
        break;
      case Dialect::kMySQL:
        sql.text =
            "SELECT count(DISTINCT index_name) FROM information_schema.statistics WHERE "
            "table_schema = " +
            sql.Bind(project_);
        sql.text += " AND table_name = " + sql.Bind(table);
        break;
    }
    int64_t count = -1;
    auto s = db_->WithConn(ctx_, [&](Conn& c) -> errors::Status {
      Rows rows;
      auto r = db_->Run(c, ctx_, sql, &rows, false);
      if (!r) return errors::Fail(r.error());
      if (!rows.rows.empty()) count = ValueToInt(rows.rows[0][0]).value_or(-1);
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return count;
  }
};

// Whatever the number, a filter compares it as a number: no bound of the integer range turns it
// into another value on the way to the database.
TEST_P(BoundsTest, FilterNumbersOutsideTheIntegerRange) {
  for (auto [id, n] : {std::pair{"five", 5}, {"minus", -3}}) {
    Item it{.id = id, .name = "x"};
    it.n = n;
    ASSERT_TRUE(db_->Save(ctx_, project_, "items", it).has_value());
  }
  ASSERT_TRUE(db_->Save(ctx_, project_, "items", Item{.id = "none", .name = "x"}).has_value());
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"filter":{"n":{"$lt":1e300}},"sort":{"id":1}})", {"five", "minus"}},
      {R"({"filter":{"n":{"$gt":-1e300}},"sort":{"id":1}})", {"five", "minus"}},
      {R"({"filter":{"n":{"$gte":9.3e18}}})", {}},
      {R"({"filter":{"n":{"$lte":-9.3e18}}})", {}},
      {R"({"filter":{"n":1e300}})", {}},
      {R"({"filter":{"n":{"$in":[5,1e300,-1e300]}}})", {"five"}},
      {R"({"filter":{"n":{"$ne":1e300}},"sort":{"id":1}})", {"five", "minus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = QueryOption::Parse(c.query);
    ASSERT_TRUE(q.has_value());
    std::vector<Item> items;
    auto r = db_->FindFilter(ctx_, project_, "items", &items, *q);
    if (!r && GetParam() == Dialect::kPostgres) {
      // PostgreSQL reads the bound number as the column's type and refuses what bigint cannot
      // hold: the query fails with the store's code, like any query the database rejects.
      EXPECT_EQ(CodeOf(r.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 400}));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::vector<std::string> ids;
    for (const auto& it : items) ids.push_back(it.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// A reading kept as a real number and read into a whole-number member: values past the 64-bit
// range read back as no value, never as an arbitrary integer; values inside it keep their whole
// part.
struct Reading {
  std::string id{};
  std::optional<int64_t> level{};

  static std::string_view TableName() { return "readings"; }
  static const Fields<Reading>& StoreFields() {
    static const auto* f =
        &(*new Fields<Reading>())
             .Add(Column{.name = "id", .size = 30, .primary_key = true}, &Reading::id)
             .Add(Column{.name = "level", .type = ColumnType::kFloat, .nullable = true},
                  &Reading::level);
    return *f;
  }
};

TEST_P(BoundsTest, RealsOutsideTheIntegerRangeReadAsNoWholeNumber) {
  const Schema& schema = Reading::StoreFields().schema();
  ASSERT_TRUE(db_->CreateTable<Reading>(ctx_, project_, "readings").has_value());
  struct Case {
    double stored;
    std::optional<int64_t> read;
  } cases[] = {
      {1e300, std::nullopt}, {-1e300, std::nullopt},         {0x1p63, std::nullopt},
      {2500.75, 2500},       {-0x1p62, -(int64_t{1} << 62)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string id = "r" + std::to_string(n++);
    auto created = db_->Create(ctx_, project_, "readings", schema, Row{Value(id), Value(c.stored)});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    Reading back;
    ASSERT_TRUE(db_->FindByID(ctx_, project_, "readings", id, &back).has_value());
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.level, c.read);
  }
}

// Index names are made of the table's name and the column's: long table names give names past
// the identifier limit, which still create every index, distinct per table.
TEST_P(BoundsTest, LongTableNamesKeepTheirIndexes) {
  Schema schema{{
      Column{.name = "id", .size = 30, .primary_key = true},
      Column{.name = "name", .unique = true},
      Column{.name = "time", .type = ColumnType::kTime, .index = "idx_time_of_the_record"},
  }};
  const std::string stem(52, 't');
  for (const std::string& table : {stem + "_one", stem + "_two"}) {
    SCOPED_TRACE(table);
    ASSERT_EQ(table.size(), 56u);
    auto created = db_->CreateTable(ctx_, project_, table, schema);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    Row row{Value("r1"), Value("unique name"), Value(util::Now())};
    auto saved = db_->Save(ctx_, project_, table, schema, row);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    // The unique index is there: the same name again is refused.
    row[0] = Value("r2");
    EXPECT_FALSE(db_->Save(ctx_, project_, table, schema, row).has_value());
    // Key, unique index and time index.
    EXPECT_EQ(IndexCount(table), 3);

    // A grown schema adds its column and index under a long name as well.
    Schema grown = schema;
    grown.columns.push_back(Column{.name = "level_of_the_record",
                                   .type = ColumnType::kInt,
                                   .nullable = true,
                                   .index = "idx_level_of_the_record"});
    auto updated = db_->UpdateTable(ctx_, project_, table, grown);
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
    EXPECT_EQ(IndexCount(table), 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, BoundsTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         DialectLabel);

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The folders of the SQLite file that the store creates are the service user's alone; a folder
// that was there keeps its mode.
TEST(SQLiteFolderTest, CreatedFoldersArePrivateAndExistingOnesKeepTheirMode) {
  const std::filesystem::path root = testsupport::TempDir();
  const std::filesystem::path existing = root / "existing";
  std::filesystem::create_directories(existing);
  ASSERT_EQ(chmod(existing.c_str(), 0751), 0);
  const mode_t root_mode = ModeOf(root);

  struct Case {
    std::filesystem::path file;
    std::vector<std::filesystem::path> created;
  } cases[] = {
      {root / "fresh" / "deeper" / "store.db", {root / "fresh", root / "fresh" / "deeper"}},
      {existing / "store.db", {}},
      {existing / "inner" / "store.db", {existing / "inner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Settings s = SettingsFor(Dialect::kSQLite);
    s.Sqlite3.Path = c.file.string();
    auto opened = NewDB(s);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    opened->cleanup();
    EXPECT_TRUE(std::filesystem::exists(c.file));
    for (const auto& dir : c.created) EXPECT_EQ(ModeOf(dir), 0700u) << dir;
    EXPECT_EQ(ModeOf(existing), 0751u);
    EXPECT_EQ(ModeOf(root), root_mode);
  }
}

}  // namespace
}  // namespace store::testing
