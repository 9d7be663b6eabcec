// Driver-instance rules on every dialect: validation on create with its codes and fields, the
// generated ids, name uniqueness on change, what Update and Replace write, Get with the platform
// user, and the group queries used by driver start and reload.
#include <algorithm>
#include <chrono>
#include <map>
#include <regex>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/internal/bll/driver_instance_fixture.h"

namespace bll::testing {
namespace {

using store::testing::CodeOf;
using CodeStatus = std::pair<int64_t, int64_t>;  // code and HTTP status

// Runs the rules against a real table, once per dialect and in a fresh project each time. Most
// tests write through base_ and then read the row back with Stored(), which goes to the store
// directly, so they check what was written and not just what the rules answered.
class DriverInstanceRulesTest : public DriverInstanceTest {
 protected:
  void SetUp() override {
    DriverInstanceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // rules would be built over a store that was never opened.
    if (HasFatalFailure()) return;
    // No backend is involved here: an address nothing listens on would fail any request.
    Use(DriverInstanceSettings{});
  }
};

TEST_P(DriverInstanceRulesTest, CreateValidatesTypeModeAndDistribution) {
  struct Case {
    const char* what;
    Json form;
    int64_t code;  // 0: stored
    const char* field;
    const char* message;
  };
  // Each form is a JSON merge patch over a valid one, so a refused row breaks a single rule. A
  // null removes the key, while an empty string stays as a present but empty value. Run modes are
  // case-sensitive, and the distribution is checked for "one" and "cluster" but not for "node",
  // which is why "xyz" passes there. The accepted rows have names of their own because they are
  // stored in the same project, where names must be unique.
  const std::vector<Case> cases = {
      {"no driver type",
       {{"driverType", ""}},
       errors::kCodeInstanceDriverTypeEmpty,
       "driverType",
       "驱动类型不能为空"},
      {"run mode with capital",
       {{"runMode", "One"}},
       errors::kCodeInstanceRunMode,
       "runMode",
       "运行模式不是[One,Cluster,node]之一"},
      {"no run mode",
       {{"runMode", ""}},
       errors::kCodeInstanceRunMode,
       "runMode",
       "运行模式不是[One,Cluster,node]之一"},
      {"cluster with unknown distribution",
       {{"runMode", "cluster"}, {"distributed", "xyz"}},
       errors::kCodeInstanceDistributed,
       "distributed",
       "分配方式不是[all,average,customized]之一"},
      {"one without distribution",
       {{"distributed", nullptr}},
       errors::kCodeInstanceDistributed,
       "distributed",
       "分配方式不是[all,average,customized]之一"},
      {"blank name", {{"name", " "}}, errors::kCodeInstanceNameEmpty, "name", "驱动实例名称为空"},
      {"one with all", {{"name", "one-all"}}, 0, "", ""},
      {"cluster with customized",
       {{"name", "c"}, {"runMode", "cluster"}, {"distributed", "customized"}},
       0,
       "",
       ""},
      {"node with unknown distribution",
       {{"name", "n"}, {"runMode", "node"}, {"distributed", "xyz"}},
       0,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto form = Form(c.form);
    auto st = base_->Create(ctx_, project_, "u1", &form);
    if (c.code == 0) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      // Create writes the generated id back into the form, which is how the new row is found.
      auto stored = Stored(form.id);
      EXPECT_EQ(stored.runMode, form.runMode);
      EXPECT_EQ(stored.distributed, form.distributed);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* r = st.error().Response();
    // Response() is null for an error that carries no response, so it is checked before its fields
    // are read.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Field, c.field);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_FALSE(Exists(form.id));  // nothing stored
  }

  // A node passes validation without a distribution, but the table requires the column.
  auto node = Form({{"name", "bare node"}, {"runMode", "node"}, {"distributed", nullptr}});
  auto st = base_->Create(ctx_, project_, "u1", &node);
  ASSERT_FALSE(st.has_value());
  // The refusal comes from the insert and not from validation, hence the database code instead of
  // kCodeInstanceDistributed.
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeDatabase);
  EXPECT_FALSE(Exists(node.id));
}

TEST_P(DriverInstanceRulesTest, CreateGeneratesIdsAndRecordsTheCaller) {
  auto form = Form({{"user", {{"id", "u2"}}}});
  ASSERT_TRUE(base_->Create(ctx_, project_, "u1", &form).has_value());
  // 24 lowercase hex digits are the text form of a 12-byte object id.
  const std::regex object_id("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(form.id, object_id)) << form.id;
  EXPECT_TRUE(std::regex_match(form.groupId, object_id)) << form.groupId;
  EXPECT_NE(form.id, form.groupId);
  auto stored = Stored(form.id);
  EXPECT_EQ(stored.groupId, form.groupId);
  EXPECT_EQ(stored.userId, "u1");  // the caller, not the body's user
  EXPECT_TRUE(stored.createTime.has_value());

  // Given ids are kept; a taken id is refused.
  auto given = Form({{"id", "fixed-id"}, {"groupId", "g1"}, {"name", "second"}});
  ASSERT_TRUE(base_->Create(ctx_, project_, "u1", &given).has_value());
  EXPECT_EQ(given.id, "fixed-id");
  EXPECT_EQ(Stored("fixed-id").groupId, "g1");
  auto again = Form({{"id", "fixed-id"}, {"name", "third"}});
  // The name "third" is still free, so the id is the only thing that can be refused here.
  auto st = base_->Create(ctx_, project_, "u1", &again);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeInstanceIdTaken);
}

TEST_P(DriverInstanceRulesTest, NamesStayUniqueOnCreateAndUpdate) {
  std::string a = Create({{"name", "alpha"}});
  std::string b = Create({{"name", "beta"}});
  auto dup = Form({{"name", "alpha"}});
  auto st = base_->Create(ctx_, project_, "u1", &dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Response()->Message, "驱动实例名称已被占用");
  EXPECT_EQ(st.error().Response()->Field, "name");

  // Its own name is no conflict; another instance's is.
  EXPECT_TRUE(base_->Update(ctx_, project_, a, Form({{"name", "alpha"}})).has_value());
  st = base_->Update(ctx_, project_, b, Form({{"name", "alpha"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeInstanceNameTaken);
  // This form has no creation time, which would make the write itself fail with kCodeDatabase, as
  // ReplaceWritesEveryColumn shows. Getting the name code proves that the name is checked before
  // the row is written.
  st = base_->Replace(ctx_, project_, b, Form({{"name", "alpha"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeInstanceNameTaken);
  // Both refused changes left the row as it was.
  EXPECT_EQ(Stored(b).name, "beta");
}

TEST_P(DriverInstanceRulesTest, UpdateWritesPresentFieldsAndAlwaysTheFlags) {
  // Both flags start as true so that their reset by the update below is visible.
  std::string id = Create({{"disable", true}, {"isDriverTemplate", true}, {"groupId", "g1"}});
  ASSERT_EQ(Stored(id).disable, true);

  // A body with only a device: other columns stay, the two flags become false.
  entity::DriverInstanceSchema change;
  change.device = Json{{"port", 1502}};
  ASSERT_TRUE(base_->Update(ctx_, project_, id, change).has_value());
  auto stored = Stored(id);
  // An absent flag is written as false, so a caller that wants to keep a flag set must send it
  // with every update.
  EXPECT_EQ(stored.disable, false);
  EXPECT_EQ(stored.IsDriverTemplate, false);
  // The column holds the device as compact JSON text, so the comparison is with a string and not
  // with a Json value.
  EXPECT_EQ(stored.device, R"({"port":1502})");
  EXPECT_EQ(stored.name, "inst");
  EXPECT_EQ(stored.groupId, "g1");
  EXPECT_EQ(stored.distributed, "all");
  EXPECT_EQ(stored.userId, "u1");

  // Update does not validate the run mode again.
  ASSERT_TRUE(base_->Update(ctx_, project_, id, Form({{"runMode", "Whatever"}})).has_value());
  EXPECT_EQ(Stored(id).runMode, "Whatever");
}

TEST_P(DriverInstanceRulesTest, ReplaceWritesEveryColumn) {
  std::string id = Create({{"groupId", "g1"}});
  // Without a creation time the row's required column would become NULL: refused, row intact.
  auto st = base_->Replace(ctx_, project_, id, Form({{"name", "other"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeDatabase);
  EXPECT_EQ(Stored(id).name, "inst");

  // With one it replaces the row: columns absent from the body are emptied.
  st = base_->Replace(
      ctx_, project_, id,
      Form({{"name", "other"}, {"createTime", "2024-05-01 08:30:00"}, {"device", nullptr}}));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto stored = Stored(id);
  EXPECT_EQ(stored.name, "other");
  // Unlike Create, Replace generates no group id for an existing row, and it takes no caller, so
  // the user recorded at creation is lost as well.
  EXPECT_EQ(stored.groupId, "");
  EXPECT_FALSE(stored.device.has_value());
  EXPECT_FALSE(stored.userId.has_value());
  EXPECT_EQ(stored.createTime, util::ParseTimeText("2024-05-01 08:30:00").value());

  // An unknown id is created under that id, with the current time.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // No creation time is given here either, yet the call succeeds: the current time is filled in
  // only when the id is new.
  ASSERT_TRUE(base_->Replace(ctx_, project_, "new-id", Form({{"name", "n"}})).has_value());
  stored = Stored("new-id");
  EXPECT_EQ(stored.id, "new-id");
  ASSERT_TRUE(stored.createTime.has_value());
  // The two seconds of slack allow for a stored time coarser than the clock. With a call at
  // 10:00:05.9 and a stored 10:00:05, the bound is 10:00:03.9 and the check still holds.
  EXPECT_GE(*stored.createTime, before);

  // Text that is no time is refused while the form is converted, with the field named, whereas a
  // missing time is only refused by the database.
  auto bad_time = base_->Replace(ctx_, project_, id, Form({{"createTime", "yesterday"}}));
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_EQ(bad_time.error().Response()->Code, errors::kCodeInstanceFieldConvert);
  EXPECT_EQ(bad_time.error().Response()->Field, "createTime");
}

TEST_P(DriverInstanceRulesTest, GetAddsThePlatformUser) {
  // The empty braces make a null Json, not an object, so Form() skips the merge and the plain
  // valid form is created by u1, the first entry of Users().
  std::string id = Create({});
  auto got = base_->Get(ctx_, project_, id);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->user, Users()[0]);  // the whole user, not only its id
  EXPECT_EQ(got->device, Json({{"port", 502}}));

  // An unknown id is a success with an empty form, so a caller has to look at the content to
  // notice that nothing was found.
  auto unknown = base_->Get(ctx_, project_, "no-such-id");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Text();
  EXPECT_EQ(unknown->ToJSON().dump(), "{}");

  auto ghost = Form({{"name", "ghost"}});
  // Create accepts a user the platform does not know. The gap shows only in Get, which fails as a
  // whole instead of returning the instance without its user.
  ASSERT_TRUE(base_->Create(ctx_, project_, "nobody", &ghost).has_value());
  auto failed = base_->Get(ctx_, project_, ghost.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), CodeStatus(errors::kCodeInstanceUsers, 400));
}

TEST_P(DriverInstanceRulesTest, GroupQueries) {
  // With nothing stored, QueryInstance reports an error while QueryDisabledInstance answers an
  // empty list. Callers must treat the two differently.
  auto none = base_->QueryInstance(ctx_, project_, "g1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), CodeStatus(errors::kCodeInstanceNotFound, 400));
  EXPECT_EQ(none.error().Text(), "未查到对应的驱动实例");
  auto disabled = base_->QueryDisabledInstance(ctx_, project_, "g1");
  ASSERT_TRUE(disabled.has_value()) << disabled.error().Text();
  EXPECT_TRUE(disabled->empty());

  Create({{"id", "c1"},
          {"name", "c1"},
          {"groupId", "g1"},
          {"runMode", "cluster"},
          {"autoReload", {{"disable", false}, {"cronExpression", "0 * * * * *"}}}});
  Create({{"id", "n1"}, {"name", "n1"}, {"groupId", "g1"}, {"runMode", "node"}, {"disable", true}});
  Create({{"id", "n2"}, {"name", "n2"}, {"groupId", "g1"}, {"runMode", "node"}, {"disable", true}});
  // This row is disabled and has the form's default run mode "one", so it would appear in all
  // three answers for "g1" if the group filter were missing.
  Create({{"id", "x1"}, {"name", "x1"}, {"groupId", "g2"}, {"disable", true}});

  auto all = base_->QueryInstance(ctx_, project_, "g1");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  std::map<std::string, entity::DriverInstanceSchema> by_id;
  // Keyed by id because the query's order is not part of what is checked. The disabled nodes count
  // too, which makes three.
  for (auto& s : *all) by_id[s.id] = s;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["c1"].runMode, "cluster");
  EXPECT_EQ(by_id["c1"].autoReload["cronExpression"], "0 * * * * *");
  EXPECT_EQ(by_id["n1"].disable, true);
  EXPECT_EQ(by_id["n1"].device, Json({{"port", 502}}));
  EXPECT_TRUE(by_id["n1"].user.is_null());  // users are not part of the group queries

  // Of the three rows in the group only c1 qualifies; n1 and n2 run as "node".
  auto leaders = base_->QueryOneOrClusterInstance(ctx_, project_, "g1");
  ASSERT_TRUE(leaders.has_value()) << leaders.error().Text();
  ASSERT_EQ(leaders->size(), 1u);
  EXPECT_EQ((*leaders)[0].id, "c1");
  // The run mode decides which rows match but is left out of the returned fields, so callers must
  // not read it from this result.
  EXPECT_EQ((*leaders)[0].runMode, "");  // not selected
  EXPECT_EQ((*leaders)[0].driverType, "modbus");
  auto no_leader = base_->QueryOneOrClusterInstance(ctx_, project_, "g-none");
  ASSERT_FALSE(no_leader.has_value());
  EXPECT_EQ(CodeOf(no_leader.error()).first, errors::kCodeInstanceNotFound);

  // A cancelled caller does not stop the detached query.
  auto [cancelled, cancel] = ctx_.WithCancel();
  // Cancelled before the call, so a query that followed this context would fail instead of
  // returning ids.
  cancel();
  disabled = base_->QueryDisabledInstance(cancelled, project_, "g1");
  ASSERT_TRUE(disabled.has_value()) << disabled.error().Text();
  // The ids come in no promised order, so they are sorted before comparing. c1 is missing because
  // it is enabled, x1 because it belongs to "g2".
  std::sort(disabled->begin(), disabled->end());
  EXPECT_EQ(*disabled, (std::vector<std::string>{"n1", "n2"}));
}

// Runs each of the seven tests above once per dialect, 21 runs in all. A new dialect has to be
// added here to be covered by these rules.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstanceRulesTest,
                         ::testing::Values(store::Dialect::kSQLite, store::Dialect::kPostgres,
                                           store::Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace bll::testing
