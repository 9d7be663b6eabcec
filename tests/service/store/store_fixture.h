// A store on each of the three real databases, a small record type to store, and fresh project
// ids per test so that parallel runs never share a database or schema.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>

#include "errors/response_error.h"
#include "service/store/db.h"
#include "tests/support/test_env.h"

namespace store::testing {

// Gives each store test a freshly opened store on the dialect under test, a project id of its own
// and a small record to save. `SetUp` turns the dialect into settings and opens the store, the
// test works through `db_` under `project_`, and `TearDown` drops the project before closing.
// `Item` mixes plain fields with optional ones so that tests can tell an absent value from an
// empty or false one. `ItemV2` maps to the same table with extra columns, and the helpers run
// query documents and reduce errors to comparable code pairs.
struct Item {
  std::string id{};
  std::string name{};
  std::optional<std::string> device{};  // JSON text
  std::optional<bool> on{};
  std::optional<int64_t> n{};
  std::optional<util::SystemTime> createTime{};  // set on insert when absent
  std::string note{};

  static std::string_view TableName() { return "items"; }
  static const Fields<Item>& StoreFields() {
    // Built once, on the first call, and not deleted, so the returned reference stays valid until
    // the process ends. The chain keeps the address of what the last `Add` returns, which
    // therefore has to be a lasting object and not a temporary.
    static const auto* f =
        &(*new Fields<Item>())
             .Add(Column{.name = "id", .size = 30, .primary_key = true, .comment = "唯一标识"},
                  &Item::id)
             .Add(Column{.name = "name", .index = "idx_name", .comment = "名称"}, &Item::name)
             .Add(Column{.name = "device", .nullable = true, .comment = "设备"}, &Item::device)
             .Add(Column{.name = "on", .type = ColumnType::kBool, .nullable = true}, &Item::on)
             .Add(Column{.name = "n", .type = ColumnType::kInt, .nullable = true}, &Item::n)
             .Add(Column{.name = "createTime", .type = ColumnType::kTime, .insert_time = true},
                  &Item::createTime)
             .Add(Column{.name = "note", .nullable = true, .comment = "it's a note"}, &Item::note);
    return *f;
  }
};

// The same record with one column more: a record type that has grown.
struct ItemV2 {
  std::string id{};
  std::string name{};
  std::optional<std::string> device{};
  std::optional<bool> on{};
  std::optional<int64_t> n{};
  std::optional<util::SystemTime> createTime{};
  std::string note{};
  std::optional<std::string> extra{};
  // Not optional, and its column is not nullable, unlike `extra`. Rows saved before the column
  // existed therefore need a default value, which a test checks to be 0.
  int64_t level = 0;

  // The same table name as `Item`, so one table can be written as the old type and then read as
  // the new one.
  static std::string_view TableName() { return "items"; }
  static const Fields<ItemV2>& StoreFields() {
    static const auto* f =
        &(*new Fields<ItemV2>())
             .Add(Column{.name = "id", .size = 30, .primary_key = true}, &ItemV2::id)
             .Add(Column{.name = "name", .index = "idx_name"}, &ItemV2::name)
             .Add(Column{.name = "device", .nullable = true}, &ItemV2::device)
             .Add(Column{.name = "on", .type = ColumnType::kBool, .nullable = true}, &ItemV2::on)
             .Add(Column{.name = "n", .type = ColumnType::kInt, .nullable = true}, &ItemV2::n)
             .Add(Column{.name = "createTime", .type = ColumnType::kTime, .insert_time = true},
                  &ItemV2::createTime)
             .Add(Column{.name = "note", .nullable = true}, &ItemV2::note)
             .Add(Column{.name = "extra", .nullable = true}, &ItemV2::extra)
             .Add(Column{.name = "level", .type = ColumnType::kInt}, &ItemV2::level);
    return *f;
  }
};

// Becomes the last part of the test name. GoogleTest accepts only letters, digits and underscores
// there, and each parameter needs a different label.
inline std::string DialectLabel(const ::testing::TestParamInfo<Dialect>& info) {
  switch (info.param) {
    case Dialect::kMySQL:
      return "MySQL";
    case Dialect::kPostgres:
      return "Postgres";
    case Dialect::kSQLite:
      return "SQLite";
  }
  return "unknown";
}

// A project id no other test run uses.
inline std::string UniqueProject() {
  // The random number is drawn once per process and the counter goes up with each call, giving
  // names such as st4711_0 and st4711_1. The underscore keeps run 1 with counter 23 apart from run
  // 12 with counter 3.
  static std::atomic<int> counter{0};
  static const std::string run = [] {
    std::random_device rd;
    return std::to_string(rd() % 100000000);
  }();
  return "st" + run + "_" + std::to_string(counter++);
}

inline Settings SettingsFor(Dialect d, int max_open = 4) {
  Settings s;
  s.DBType = std::string(DialectName(d));
  s.MaxOpenConns = max_open;
  s.MaxIdleConns = max_open;
  s.AcquireTimeoutSeconds = 10;
  s.LogLevel = std::getenv("STORE_TEST_LOG")
                   ? 4
                   : 1;  // failed statements are expected here; keep the output readable
  if (d == Dialect::kPostgres) {
    auto pg = testsupport::Postgres();
    // The values are assigned by position, so their order must follow the member order of the
    // settings struct.
    s.Postgres = {pg.host, pg.port, pg.user, pg.password, "postgres", "disable"};
  } else if (d == Dialect::kMySQL) {
    auto my = testsupport::MySQL();
    s.MySQL = {my.host, my.port, my.user, my.password, "", "charset=utf8mb4"};
  } else {
    s.Sqlite3.Path = testsupport::TempDir() + "/db/store.db";
  }
  return s;
}

// The response code and HTTP status of an error (0 when it is a plain error).
inline std::pair<int64_t, int64_t> CodeOf(const errors::Error& e) {
  const auto* r = e.Response();
  // Both branches must have one type. A bare `std::pair{0, 0}` would deduce int members and not
  // match the 64-bit pair.
  return r ? std::pair{r->Code, r->StatusCode} : std::pair<int64_t, int64_t>{0, 0};
}

class StoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // When opening fails, the ASSERT leaves `db_` and `cleanup_` empty and the test body is skipped,
  // but GoogleTest still calls `TearDown`; that is why both are checked there.
  void SetUp() override {
    auto opened = NewDB(SettingsFor(GetParam()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    cleanup_ = opened->cleanup;
    project_ = UniqueProject();
  }
  void TearDown() override {
    // Has to come before the cleanup, since a closed store refuses work. The result is ignored
    // because a test may not have created its project at all.
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (cleanup_) cleanup_();
  }

  // Saves items named by `names`, ids "i<index>".
  void SaveNamed(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      Item it;
      it.id = "i" + std::to_string(i);
      it.name = names[i];
      auto r = db_->Save(ctx_, project_, "items", it);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
  }

  // Takes a whole query document, not just a filter. `count` receives the number the store
  // returned, or -1 when the listing failed; without `withCount` that number is 0 even if rows
  // were found.
  std::vector<Item> List(const std::string& query, int64_t* count = nullptr) {
    auto q = QueryOption::Parse(query);
    EXPECT_TRUE(q.has_value()) << query;
    std::vector<Item> items;
    auto n = db_->FindFilter(ctx_, project_, "items", &items, *q);
    EXPECT_TRUE(n.has_value()) << query << ": " << (n ? "" : n.error().Text());
    if (count) *count = n.value_or(-1);
    return items;
  }

  // Keeps the order of the listing, so a caller that compares exact lists should put a sort in the
  // query.
  std::vector<std::string> Ids(const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& it : List(query)) ids.push_back(it.id);
    return ids;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<DB> db_;
  std::function<void()> cleanup_;
  std::string project_{};
};

}  // namespace store::testing
