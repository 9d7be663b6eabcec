// The five stored records through the real store on SQLite, PostgreSQL and MariaDB: their table
// definitions are accepted by each database, rows read back into the same records, and the same
// list query reads the project's database (MySQL), the project's schema (PostgreSQL) or the
// shared table (SQLite).
#include "errors/codes.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/driver_instruct_log.h"
#include "tests/service/store/store_fixture.h"

namespace entity {
namespace {

using store::Dialect;
using store::QueryOption;
using store::testing::StoreTest;

// Stores records through the shared store fixture and reads them back, once per database dialect.
// The cases use the fixture's store, context and project: they save an entity under its table
// name, then load it by id or by a parsed query and compare the fields. Some records also pass
// through their schema type, whose ToEntity and FromEntity convert between the outward form and
// the stored columns. The later cases look at the unique name, at how a project selects its
// tables, and at the indexes in each database's own catalogue.
class RecordsTest : public StoreTest {};

TEST_P(RecordsTest, EveryRecordRoundTrips) {
  auto t = *util::ParseTimeText("2024-05-01 08:30:00");
  DriverInstance inst{.id = "i1",
                      .name = "inst",
                      .groupId = "g",
                      .driverType = "modbus",
                      .IsDriverTemplate = false,
                      .runMode = "one",
                      .userId = "u1",
                      .disable = false,
                      .device = R"({"a":1})",
                      .distributed = "all"};
  ASSERT_TRUE(db_->Save(ctx_, project_, DriverInstance::TableName(), inst).has_value());
  DriverInstance back_inst;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "driver_instance", "i1", &back_inst).has_value());
  // The fields compare equal to false only if a value came back, so a column read as NULL would
  // fail here.
  EXPECT_EQ(back_inst.IsDriverTemplate, false);  // stored as false, not absent
  EXPECT_EQ(back_inst.disable, false);
  EXPECT_EQ(back_inst.userId, "u1");
  EXPECT_FALSE(back_inst.template_.has_value());
  EXPECT_EQ(back_inst.autoReload, "");
  EXPECT_TRUE(back_inst.createTime.has_value());

  DriverInstruct ins{.id = "x1", .user = "u", .tableData = R"(["a","b"])", .time = t};
  ASSERT_TRUE(db_->Save(ctx_, project_, DriverInstruct::TableName(), ins).has_value());
  DriverInstruct back_ins;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "driver_instruct", "x1", &back_ins).has_value());
  // The table text was never set before the save, and it reads back as an empty text.
  EXPECT_EQ(back_ins.table, "");
  EXPECT_EQ(back_ins.time, t);
  DriverInstructSchema form;
  // The stored column holds a plain list of ids, and FromEntity turns each into an object:
  // ["a","b"] becomes [{"id":"a"},{"id":"b"}].
  ASSERT_TRUE(form.FromEntity(&back_ins).has_value());
  EXPECT_EQ(Json(*form.tableData), Json::parse(R"([{"id":"a"},{"id":"b"}])"));

  // A log line whose time text did not parse is stored, with the time it was stored.
  DriverInstructLog line =
      DriverInstructLogSchema{
          .id = "l1", .type = "驱动", .serialNo = "s1", .status = "ok", .time = "bad"}
          .ToEntity();
  ASSERT_TRUE(db_->Save(ctx_, project_, DriverInstructLog::TableName(), line).has_value());
  DriverInstructLog back_line;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "driver_instruct_log", "l1", &back_line).has_value());
  EXPECT_TRUE(back_line.time.has_value());
  EXPECT_EQ(back_line.desc, "");

  DriverInstructRelation rel{.id = "r1", .instructid = "x1", .serialNo = "s1"};
  ASSERT_TRUE(db_->Save(ctx_, project_, DriverInstructRelation::TableName(), rel).has_value());
  std::vector<DriverInstructRelation> rels;
  // The $in form matches a row whose instructid equals one of the listed values; here the list
  // holds just x1, the id of the instruct saved above.
  auto q = QueryOption::Parse(R"({"filter":{"instructid":{"$in":["x1"]}}})");
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "driver_instruct_relations", &rels, *q).has_value());
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].serialNo, "s1");

  DriverEventSchema ev;
  ev.event = "alarm";
  ev.table = Json{{"id", "t1"}};
  ev.tableData = Json{{"id", "r1"}};
  ev.data = 3.5;
  ev.time = "2024-05-01 08:30:00";
  auto stored = ev.ToEntity();
  ASSERT_TRUE(stored.has_value());
  // The id is put on the converted entity because the event form was given none, and the lookup
  // below needs e1.
  stored->id = "e1";
  ASSERT_TRUE(db_->Save(ctx_, project_, DriverEvent::TableName(), *stored).has_value());
  DriverEvent back_ev;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "driver_event", "e1", &back_ev).has_value());
  // The number is kept as text with six decimals, so 3.5 is stored as 3.500000; FromEntity below
  // has to turn it back into the number 3.5, not a string.
  EXPECT_EQ(back_ev.data, "3.500000");
  DriverEventSchema out;
  ASSERT_TRUE(out.FromEntity(&back_ev).has_value());
  EXPECT_EQ(out.data, Json(3.5));
  // The form went in with a plain local time text but comes out as RFC 3339, so it is compared
  // with the formatted time, not with the input.
  EXPECT_EQ(out.time, util::FormatRFC3339(t));
}

TEST_P(RecordsTest, InstanceNameIsUniqueAndDistributedRequired) {
  DriverInstance a{.id = "a", .name = "same", .runMode = "one", .distributed = "all"};
  ASSERT_TRUE(db_->Save(ctx_, project_, "driver_instance", a).has_value());
  // The ids differ, so this save cannot count as an update of the first row; the name is the value
  // the two rows share.
  DriverInstance b{.id = "b", .name = "same", .runMode = "one", .distributed = "all"};
  auto dup = db_->Save(ctx_, project_, "driver_instance", b);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Response()->Code, errors::kCodeDatabase);
}

TEST_P(RecordsTest, SameQueryReadsTheProjectsOwnTables) {
  std::string other = store::testing::UniqueProject();
  DriverInstance inst{.id = "i1", .name = "mine", .runMode = "one", .distributed = "all"};
  ASSERT_TRUE(db_->Save(ctx_, project_, "driver_instance", inst).has_value());
  auto q = QueryOption::Parse(R"({"filter":{"name":"mine"},"withCount":true})");
  std::vector<DriverInstance> mine, theirs;
  // withCount makes the call return the number of matches. The fallback of -1 turns a failed query
  // into a mismatch, since no count is negative.
  EXPECT_EQ(db_->FindFilter(ctx_, project_, "driver_instance", &mine, *q).value_or(-1), 1);
  EXPECT_EQ(mine.size(), 1u);
  auto n = db_->FindFilter(ctx_, other, "driver_instance", &theirs, *q);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  if (GetParam() == Dialect::kSQLite) {
    EXPECT_EQ(*n, 1);  // one shared table whatever the project
  } else {
    EXPECT_EQ(*n, 0);  // the other project has no database or schema yet
    // The fallback is true so that a failed check fails the test instead of passing as an absent
    // table.
    EXPECT_FALSE(db_->HasTable(ctx_, other, "driver_instance").value_or(true));
  }
  (void)db_->DropDB(ctx_, other);
}

TEST_P(RecordsTest, NamedIndexesExistOnEveryTableThatDeclaresThem) {
  // Nothing is saved in this case, so both tables are created explicitly; their indexes are what
  // the count below looks for.
  ASSERT_TRUE(db_->CreateTable<DriverInstruct>(ctx_, project_, "driver_instruct").has_value());
  ASSERT_TRUE(
      db_->CreateTable<DriverInstructLog>(ctx_, project_, "driver_instruct_log").has_value());
  store::Sql sql;
  switch (GetParam()) {
    case Dialect::kPostgres:
      // Index names are unique within a PostgreSQL schema, so two tables cannot both own a plain
      // idx_time; the pattern accepts whatever prefix precedes it.
      sql.text = "SELECT count(*) FROM pg_indexes WHERE schemaname = " + sql.Bind(project_) +
                 " AND indexname LIKE '%idx_time'";
      break;
    case Dialect::kMySQL:
      // MySQL scopes index names to their table, so the exact name can be matched. This view has
      // one row per indexed column, so a total of 2 means one column in each index.
      sql.text = "SELECT count(*) FROM information_schema.statistics WHERE table_schema = " +
                 sql.Bind(project_) + " AND index_name = 'idx_time'";
      break;
    case Dialect::kSQLite:
      // SQLite keeps index names unique across the whole database, hence the suffix match again.
      // No project is bound because its tables are shared.
      sql.text =
          "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%idx_time'";
      break;
  }
  int64_t count = 0;
  auto s = db_->WithConn(ctx_, [&](store::Conn& c) -> errors::Status {
    store::Rows rows;
    auto r = db_->Run(c, ctx_, sql, &rows);
    // The query's error is handed out through the status, so the assertion below can print it
    // before the count is looked at.
    if (!r) return errors::Fail(r.error());
    count = store::ValueToInt(rows.rows.at(0).at(0)).value_or(0);
    return {};
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // One index from each of the two tables created above.
  EXPECT_EQ(count, 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecordsTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace entity
