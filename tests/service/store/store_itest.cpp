// The store against real SQLite, PostgreSQL and MariaDB: creation on first write, answers for a
// project that does not exist, added columns, writes by id, paging, ordering, projection,
// counting, transactions and the connection pool.
#include <thread>

#include "errors/codes.h"
#include "tests/service/store/store_fixture.h"

namespace store::testing {
namespace {

// Runs the store's reads and writes against real databases and pins down what callers may rely on,
// errors included. Most tests write through the fixture's `db_` under a project of their own and
// read back what was stored, because a returned success alone does not show which columns changed.
// The order inside a test often matters: an answer for a missing project can only be checked
// before the first save, and a statement must have run once before a changed table can make it
// outdated. The pool test opens a second, smaller store, and the last test needs no fixture since
// it is about opening itself.
TEST_P(StoreTest, MissingProjectAnswersAndFirstWriteCreatesIt) {
  auto count = db_->Count<Item>(ctx_, project_, "items", QueryOption{});
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 0);

  std::vector<Item> items{Item{}};
  auto listed = db_->FindFilter(ctx_, project_, "items", &items, QueryOption{.withCount = true});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, 0);

  Item found;
  auto missing = db_->FindByID(ctx_, project_, "items", "x", &found);
  ASSERT_FALSE(missing.has_value());
  // Reads and writes differ here: the read reports `kCodeNotFound`, update and replace below
  // report `kCodeDatabase`. All three carry status 404.
  EXPECT_EQ(CodeOf(missing.error()), (std::pair<int64_t, int64_t>{errors::kCodeNotFound, 404}));
  EXPECT_EQ(missing.error().Response()->Message, "资源不存在");

  auto upd = db_->UpdateByID(ctx_, project_, "items", "x", Item{.name = "n"});
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(CodeOf(upd.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 404}));
  EXPECT_EQ(upd.error().Response()->Message, "资源不存在");
  // In an existing table a replace inserts an unknown id, but it does not create a missing
  // project: the answer is 404, and only the save below creates it.
  auto rep = db_->ReplaceByID(ctx_, project_, "items", "x", Item{.name = "n"});
  ASSERT_FALSE(rep.has_value());
  EXPECT_EQ(CodeOf(rep.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 404}));

  // The first write creates the database or schema and the table.
  auto saved = db_->Save(ctx_, project_, "items", Item{.id = "a", .name = "first"});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(*saved, 1);
  // `value_or(false)` makes a failed lookup count as a missing table, so an error cannot pass
  // unnoticed.
  EXPECT_TRUE(db_->HasTable(ctx_, project_, "items").value_or(false));
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "a", &found).has_value());
  EXPECT_EQ(found.name, "first");
  ASSERT_TRUE(found.createTime.has_value());  // filled on insert
  // A minute leaves room for slow runs and small clock differences, while a time stored in the
  // wrong zone would be off by far more.
  EXPECT_LT(std::chrono::abs(*found.createTime - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
  // A missing row is no error: the record stays empty.
  Item none;
  // The same kind of lookup failed with 404 above, when the whole project was missing. Now that
  // the table exists, callers have to look at the record, for instance at its empty id, to see
  // that nothing was found.
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "nope", &none).has_value());
  EXPECT_EQ(none.id, "");
}

TEST_P(StoreTest, GrownRecordAddsItsColumns) {
  // Created from the old type, so the table starts without `extra` and `level`.
  ASSERT_TRUE(db_->CreateTable<Item>(ctx_, project_, "items").has_value());
  ASSERT_TRUE(db_->Save(ctx_, project_, "items", Item{.id = "old", .name = "o"}).has_value());
  // Reads before the change leave prepared statements whose result no longer fits afterwards
  // (PostgreSQL: "cached plan must not change result type"); the store prepares them again.
  ItemV2 back;
  // Reading as the grown type has to work while the table still lacks its columns. This lookup and
  // the listing below are repeated unchanged after the save, so that they meet the statements
  // prepared here.
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "old", &back).has_value());
  std::vector<ItemV2> listed;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "items", &listed, QueryOption{}).has_value());
  ItemV2 v2{.id = "new", .name = "n", .extra = "x", .level = 3};
  auto saved = db_->Save(ctx_, project_, "items", v2);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "new", &back).has_value());
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "items", &listed, QueryOption{}).has_value());
  // The vector already held one row from the earlier listing. Two means the store replaced its
  // contents; appending would give three.
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(back.extra, "x");
  EXPECT_EQ(back.level, 3);
  // The row that existed before got the new required column's default.
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "old", &back).has_value());
  // `back` still held level 3 and extra "x" from the row "new", so these checks also show that a
  // read overwrites the fields left over from an earlier one.
  EXPECT_EQ(back.level, 0);
  EXPECT_FALSE(back.extra.has_value());
}

TEST_P(StoreTest, WritesByID) {
  auto t = util::ParseTimeText("2024-05-01 08:30:00");
  // Almost every field is set, so that the update and the replace below can be told apart by what
  // they leave alone and what they clear.
  ASSERT_TRUE(db_->Save(ctx_, project_, "items",
                        Item{.id = "a",
                             .name = "n",
                             .device = "{}",
                             .on = true,
                             .createTime = *t,
                             .note = "keep"})
                  .has_value());
  // Update writes the non-empty fields only; a present false counts as non-empty.
  auto u = db_->UpdateByID(ctx_, project_, "items", "a", Item{.on = false, .note = "changed"});
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(*u, 1);
  Item back;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "a", &back).has_value());
  EXPECT_EQ(back.name, "n");
  EXPECT_EQ(back.on, false);
  EXPECT_EQ(back.note, "changed");
  EXPECT_EQ(back.device, "{}");
  EXPECT_EQ(back.createTime, *t);  // wall-clock time kept as written

  // Replace writes every column: a missing required time is refused by the database.
  auto r = db_->ReplaceByID(ctx_, project_, "items", "a", Item{.name = "r"});
  // The insert time is filled in only for new rows. Row a exists already, so its absent
  // `createTime` would go in as null, which the column does not accept.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 400}));
  // The record carries no id: the row is chosen by the argument. With the time given, the same
  // replace goes through.
  r = db_->ReplaceByID(ctx_, project_, "items", "a", Item{.name = "r", .createTime = *t});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "a", &back).has_value());
  EXPECT_EQ(back.name, "r");
  // `device` and `note` were not in the new record, so replace cleared them, where the update
  // above had left `device` as it was.
  EXPECT_FALSE(back.device.has_value());
  EXPECT_EQ(back.note, "");
  // Replace of an id that does not exist inserts it, with the insert time.
  r = db_->ReplaceByID(ctx_, project_, "items", "b", Item{.name = "fresh"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "items", "b", &back).has_value());
  // The record had no id here either, so the inserted row took it from the argument.
  EXPECT_EQ(back.id, "b");
  EXPECT_TRUE(back.createTime.has_value());

  // Delete; a missing row is no error.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "items", "b").has_value());
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "items", "b").has_value());
  EXPECT_EQ(db_->Count<Item>(ctx_, project_, "items", QueryOption{}).value_or(-1), 1);
  // A duplicate key is an ordinary database error.
  auto dup = db_->Save(ctx_, project_, "items", Item{.id = "a", .name = "d"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(CodeOf(dup.error()), (std::pair<int64_t, int64_t>{errors::kCodeDatabase, 400}));
}

TEST_P(StoreTest, PagingSortingProjectionCounting) {
  std::vector<std::string> names;
  // Starting at 100 keeps the names at equal length, so text order equals number order. The ids i0
  // to i19 lack this, as "i10" sorts before "i2", and that is why the checks sort by name.
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(100 + i));
  SaveNamed(names);
  // Both ends are included: `ids(10, 14)` gives the five ids i10 to i14.
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("i" + std::to_string(i));
    return out;
  };
  EXPECT_EQ(Ids(R"({"sort":{"name":1},"skip":10,"limit":5})"), ids(10, 14));
  // Without a limit the skip has no effect: all 20 rows come back, not 10. A limit of -1 likewise
  // means no limit.
  EXPECT_EQ(Ids(R"({"sort":{"name":1},"skip":10})").size(), 20u);
  EXPECT_EQ(Ids(R"({"sort":{"name":1},"limit":-1})").size(), 20u);
  EXPECT_EQ(Ids(R"({"sort":{"name":1},"limit":3})"), ids(0, 2));
  auto desc = Ids(R"({"sort":{"name":-1},"limit":2})");
  EXPECT_EQ(desc, (std::vector<std::string>{"i19", "i18"}));
  // Sort 2 orders nothing, an unknown key is dropped: both are accepted.
  EXPECT_EQ(Ids(R"({"sort":{"name":2,"nope":1}})").size(), 20u);

  auto projected = List(R"({"project":{"name":1,"nope":1},"filter":{"id":"i3"}})");
  ASSERT_EQ(projected.size(), 1u);
  // Only projected columns are read back, so `id` stays empty although the filter used it. The
  // unknown key `nope` is ignored.
  EXPECT_EQ(projected[0].name, "n103");
  EXPECT_EQ(projected[0].id, "");
  EXPECT_FALSE(projected[0].createTime.has_value());

  int64_t count = -1;
  EXPECT_EQ(List(R"({"limit":2})", &count).size(), 2u);
  EXPECT_EQ(count, 0);  // no withCount: count 0 whatever the rows
  EXPECT_EQ(List(R"({"limit":2,"withCount":true})", &count).size(), 2u);
  // Counts all rows that match the filter, not the page of 2 that was returned.
  EXPECT_EQ(count, 20);
  // `withoutBody` returns the count without rows and needs no `withCount`: n110 to n119 make 10.
  EXPECT_EQ(List(R"({"withoutBody":true,"filter":{"name":{"$gte":"n110"}}})", &count).size(), 0u);
  EXPECT_EQ(count, 10);
}

TEST_P(StoreTest, SortsByTwoKeys) {
  auto t1 = *util::ParseTimeText("2024-05-01 10:00:00");
  auto t2 = *util::ParseTimeText("2024-05-02 10:00:00");
  // a and b share a time, so only the second key can order them. Descending ids put b before a,
  // and the later c comes last; with the keys applied in the wrong order, c would come first.
  for (auto [id, t] : {std::pair{"a", t1}, std::pair{"b", t1}, std::pair{"c", t2}}) {
    ASSERT_TRUE(db_->Save(ctx_, project_, "items", Item{.id = id, .name = "x", .createTime = t})
                    .has_value());
  }
  EXPECT_EQ(Ids(R"({"sort":{"createTime":1,"id":-1}})"), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_P(StoreTest, TransactionCommitsOrRollsBack) {
  // The table must exist beforehand. MariaDB commits implicitly on CREATE TABLE, so creating it
  // inside the callback would end the very transaction that is to be rolled back.
  ASSERT_TRUE(db_->CreateTable<Item>(ctx_, project_, "items").has_value());
  auto s = db_->Transaction(ctx_, [&](DB& tx) -> errors::Status {
    // The work has to go through `tx`. A call on `db_` would use another connection and stay
    // outside the transaction.
    auto r = tx.Save(ctx_, project_, "items", Item{.id = "t1", .name = "in"});
    if (!r) return errors::Fail(r.error());
    // The save succeeded, yet returning an error makes the transaction undo it, and the same call
    // reports failure to the caller.
    return errors::Fail(errors::Error::New("abandon"));
  });
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(db_->Count<Item>(ctx_, project_, "items", QueryOption{}).value_or(-1), 0);
  s = db_->Transaction(ctx_, [&](DB& tx) -> errors::Status {
    auto r = tx.Save(ctx_, project_, "items", Item{.id = "t2", .name = "in"});
    if (!r) return errors::Fail(r.error());
    return {};
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Exactly one row: t2 was committed and t1 is gone.
  EXPECT_EQ(db_->Count<Item>(ctx_, project_, "items", QueryOption{}).value_or(-1), 1);
}

TEST_P(StoreTest, PoolServesConcurrentRequestsAndBoundsWaits) {
  // A store of its own with two connections instead of the fixture's four, so that the pool can be
  // exhausted. It uses the fixture's project, which `TearDown` drops.
  auto opened = NewDB(SettingsFor(GetParam(), 2));
  ASSERT_TRUE(opened.has_value());
  auto db = opened->db;
  ASSERT_TRUE(db->CreateTable<Item>(ctx_, project_, "items").has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads compete for two connections, so when all are busy at least six have to wait, and
  // none of these waits may turn into an error. `t` is captured by value because the loop goes on
  // changing it.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Ids run from c0_0 to c7_9 without repeats, so no failure can come from a duplicate key;
        // the 8 × 10 saves give the 80 rows expected below.
        Item it{.id = "c" + std::to_string(t) + "_" + std::to_string(i), .name = "c"};
        if (!db->Save(ctx_, project_, "items", it)) ++failures;
        std::vector<Item> out;
        if (!db->FindFilter(ctx_, project_, "items", &out, QueryOption{.limit = 5})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->Count<Item>(ctx_, project_, "items", QueryOption{}).value_or(-1), 80);

  // With both connections held, a request waits no longer than its context allows.
  auto s = db->Transaction(ctx_, [&](DB&) -> errors::Status {
    // Called on `db` and not on the transaction object, so that it takes the second connection.
    // The count inside then asks for a third, which the pool cannot give while both callbacks run.
    return db->Transaction(ctx_, [&](DB&) -> errors::Status {
      auto short_ctx = ctx_.WithTimeout(std::chrono::milliseconds(200));
      auto start = std::chrono::steady_clock::now();
      auto r = db->Count<Item>(short_ctx, project_, "items", QueryOption{});
      EXPECT_FALSE(r.has_value());
      // Five seconds lies between the context's 200 milliseconds and the 10 seconds of
      // `AcquireTimeoutSeconds`, so passing shows that the context ended the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      if (!r) EXPECT_EQ(r.error().Text(), "context deadline exceeded");
      // The count was meant to fail, so the callback still reports success and both transactions
      // must end normally with their connections given back.
      return {};
    });
  });
  EXPECT_TRUE(s.has_value());
  opened->cleanup();
  // A closed store refuses work instead of hanging.
  EXPECT_FALSE(db->Count<Item>(ctx_, project_, "items", QueryOption{}).has_value());
}

TEST_P(StoreTest, InvalidProjectIsRefused) {
  if (GetParam() == Dialect::kSQLite) GTEST_SKIP() << "SQLite tables do not depend on the project";
  // The names hold the identifier quotes of MariaDB and PostgreSQL, a statement separator and the
  // dot that separates qualified names. Save is the call to try, because a first write is what
  // creates a database or schema from the name.
  for (const char* bad : {"a`b", "a\"b", "x; DROP DATABASE mysql", "a.b"}) {
    auto r = db_->Save(ctx_, bad, "items", Item{.id = "a", .name = "n"});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(CodeOf(r.error()).first, errors::kCodeDatabase);
  }
}

TEST(StoreOpenTest, UnknownTypeAndUnreachableServer) {
  Settings s;
  s.DBType = "oracle";
  auto r = NewDB(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown db");
  s = SettingsFor(Dialect::kPostgres);
  // Only the password is wrong, so the failure comes from logging in. It must already show in
  // `NewDB`, not at the first query, and its text must not repeat the password.
  s.Postgres.Password = "wrong-secret-value";
  r = NewDB(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("wrong-secret-value"), std::string::npos) << r.error().Text();
  s = SettingsFor(Dialect::kMySQL);
  s.MySQL.Password = "wrong-secret-value";
  r = NewDB(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("wrong-secret-value"), std::string::npos) << r.error().Text();
}

// Gives the `TEST_P` cases above their dialects; without it they would have no parameter to run
// with. `StoreOpenTest` is a plain `TEST` and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         DialectLabel);

}  // namespace
}  // namespace store::testing
