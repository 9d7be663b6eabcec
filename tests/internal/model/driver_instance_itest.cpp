// The driver-instance store on SQLite, PostgreSQL and MariaDB with platform-sim as the platform:
// id and name checks, creation with generated ids, the columns the table requires, and the list
// query with its fixed projection and user join.
#include "internal/model/driver_instance.h"

#include <regex>

#include "apiclient/client.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"

namespace model {
namespace {

using simtest::Json;
using store::Dialect;
using store::testing::CodeOf;
using CodeStatus = std::pair<int64_t, int64_t>;  // code and HTTP status

// The join test compares a joined user with kUsers[0] as a whole, so these records hold just the
// three keys which that query projects: id, name and phone.
const Json kUsers = Json::array({{{"id", "u1"}, {"name", "张三"}, {"phone", "1"}},
                                 {{"id", "u2"}, {"name", "李四"}, {"phone", "2"}}});

// The platform: one simulator and client for the whole suite.
struct Platform {
  // Members are destroyed in reverse order, so the client is released before the simulator it
  // talks to.
  std::unique_ptr<simtest::PlatformSim> sim;
  std::shared_ptr<apiclient::Client> client;
  util::Cleanup cleanup;
};
// Set in SetUpTestSuite and null again after TearDownTestSuite. The three dialects run as one
// suite, so they share this simulator, and its call log keeps growing from test to test.
Platform* platform = nullptr;

class DriverInstanceStoreTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Runs once before the first dialect. The same tag goes to the simulator and to the client's
  // configuration, which ties the two together; the failure test uses a second tag to get a pair
  // of its own.
  static void SetUpTestSuite() {
    platform = new Platform();
    std::string tag = simtest::UniqueTag();
    platform->sim =
        std::make_unique<simtest::PlatformSim>(simtest::Fixture({{"users", kUsers}}), tag);
    auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    // NewClient answers a pair of client and cleanup; std::tie moves both halves into the shared
    // platform.
    std::tie(platform->client, platform->cleanup) = std::move(*made);
  }
  static void TearDownTestSuite() {
    // The cleanup is empty when the client could not be made. It has to run before the delete,
    // while client and simulator still exist.
    if (platform->cleanup) platform->cleanup();
    delete platform;
    platform = nullptr;
  }

  // Each test opens its own database handle and gets its own project, so ids such as "a" and names
  // such as "alpha" can be used again in every test.
  void SetUp() override {
    ASSERT_TRUE(platform->sim && platform->sim->ready());
    auto opened = store::NewDB(store::testing::SettingsFor(GetParam()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    close_ = opened->cleanup;
    project_ = store::testing::UniqueProject();
    store_ = std::make_unique<DriverInstance>(db_, nullptr, platform->client);
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, hence the two checks. The
  // project is dropped first because that needs the connection which close_ gives back.
  void TearDown() override {
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (close_) close_();
  }

  // Gives a record that the table accepts: distributed is set because its column is required. No
  // userId is set, so a test of the user join has to add one.
  static entity::DriverInstance Record(std::string id, std::string name) {
    return {.id = std::move(id),
            .name = std::move(name),
            .groupId = "g1",
            .driverType = "modbus",
            .runMode = "one",
            .device = R"({"port":502})",
            .distributed = "all"};
  }
  // Takes the record by value because Create gets a pointer and may write a generated id into it.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void Put(entity::DriverInstance r) {
    auto st = store_->Create(ctx_, project_, &r);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // Uses EXPECT because a fatal assertion needs a function returning void. A failed query yields
  // an empty list, which the callers' size checks then catch.
  DriverInstanceList List(const Json& doc) {
    auto q = store::QueryOption::FromJSON(doc);
    EXPECT_TRUE(q.has_value());
    auto list = store_->Query(ctx_, project_, *q);
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    return list.value_or(DriverInstanceList{});
  }
  // Collects the keys in the order in which ToJSON answers them, so a comparison checks order as
  // well as presence. The document is held in a local because items() only refers to it and would
  // dangle on a temporary.
  static Json Keys(const entity::DriverInstanceSchema& s) {
    Json keys = Json::array();
    auto doc = s.ToJSON();
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::DB> db_;
  std::function<void()> close_;
  std::string project_;
  std::unique_ptr<DriverInstance> store_;
};

TEST_P(DriverInstanceStoreTest, IdAndNameChecks) {
  // Checks in a project that has never been written pass: no table is no instance.
  EXPECT_TRUE(store_->CheckID(ctx_, project_, "a").has_value());
  EXPECT_TRUE(store_->CheckName(ctx_, project_, "a", "alpha").has_value());
  Put(Record("a", "alpha"));

  // The check is a function, so it runs inside the loop under its SCOPED_TRACE and not while the
  // table is being built.
  struct Case {
    const char* what;
    std::function<errors::Status()> check;
    int64_t code;  // 0: passes
    const char* field;
    const char* message;
  };
  // The inner lambda copies v, since the parameter is gone by the time the loop calls the check.
  auto id = [&](std::string v) { return [this, v] { return store_->CheckID(ctx_, project_, v); }; };
  auto name = [&](std::string i, std::string n) {
    return [this, i, n] { return store_->CheckName(ctx_, project_, i, n); };
  };
  // Only a/alpha is stored at this point. Text made of blanks counts as empty. CheckName needs the
  // id as well: "alpha" is taken when asked for b but free for a, so an instance can be saved
  // under its own name.
  const std::vector<Case> cases = {
      {"blank id", id(" \t"), errors::kCodeInstanceIdEmpty, "id", "驱动实例编号为空"},
      {"taken id", id("a"), errors::kCodeInstanceIdTaken, "id", "驱动实例编号已被占用"},
      {"free id", id("b"), 0, "", ""},
      {"blank name", name("b", "  "), errors::kCodeInstanceNameEmpty, "name", "驱动实例名称为空"},
      {"name of another", name("b", "alpha"), errors::kCodeInstanceNameTaken, "name",
       "驱动实例名称已被占用"},
      {"own name", name("a", "alpha"), 0, "", ""},
      {"free name", name("b", "beta"), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.check();
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* r = st.error().Response();
    // Response() can be null, so the test has to stop here before the fields are read.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Field, c.field);
    EXPECT_EQ(r->Message, c.message);
  }
}

TEST_P(DriverInstanceStoreTest, CreateGeneratesIdAndRespectsRequiredColumns) {
  // A null record is answered with a response error of status 400 and not dereferenced.
  auto none = store_->Create(ctx_, project_, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), CodeStatus(errors::kCodeInstanceEmpty, 400));
  EXPECT_EQ(none.error().Text(), "数据为空");

  // An empty id asks Create for a new one. It is written back through the pointer, which is how
  // the caller learns the 24 lower-case hex digits.
  auto fresh = Record("", "fresh");
  ASSERT_TRUE(store_->Create(ctx_, project_, &fresh).has_value());
  EXPECT_TRUE(std::regex_match(fresh.id, std::regex("[0-9a-f]{24}"))) << fresh.id;
  auto back = store_->Get(ctx_, project_, fresh.id);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->name, "fresh");
  EXPECT_EQ(back->distributed, "all");
  EXPECT_TRUE(back->createTime.has_value());  // filled on insert

  // The distribution column is required: a record without one is refused by the database.
  auto no_dist = Record("nd", "no distribution");
  no_dist.distributed.reset();
  auto refused = store_->Create(ctx_, project_, &no_dist);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()).first, errors::kCodeDatabase);
  auto missing = store_->Get(ctx_, project_, "nd");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->id, "");  // nothing stored, and a missing id is no error

  // The unique name index stops a duplicate that bypassed CheckName.
  auto twin = Record("twin", "fresh");
  // Only the name collides here: the id "twin" is new, while "fresh" was stored above.
  EXPECT_FALSE(store_->Create(ctx_, project_, &twin).has_value());
}

TEST_P(DriverInstanceStoreTest, UpdateWritesPresentColumnsReplaceWritesAll) {
  Put(Record("a", "alpha"));
  // Only name and disable are given; Update has to leave the columns of the absent fields as they
  // were.
  entity::DriverInstance change{.name = "renamed", .disable = true};
  auto n = store_->Update(ctx_, project_, "a", change);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  auto back = store_->Get(ctx_, project_, "a");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "renamed");
  EXPECT_EQ(back->disable, true);
  EXPECT_EQ(back->device, R"({"port":502})");  // untouched
  EXPECT_EQ(back->driverType, "modbus");

  // Replace of a missing id inserts it under that id.
  auto replacement = Record("", "other");
  // The record's own id is empty, so the id argument alone decides where the row goes.
  ASSERT_TRUE(store_->Replace(ctx_, project_, "z", replacement).has_value());
  back = store_->Get(ctx_, project_, "z");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, "z");
  EXPECT_EQ(back->name, "other");

  ASSERT_TRUE(store_->Delete(ctx_, project_, "z").has_value());
  EXPECT_EQ(store_->Get(ctx_, project_, "z")->id, "");
  EXPECT_TRUE(store_->Delete(ctx_, project_, "z").has_value());  // deleting again is no error
}

TEST_P(DriverInstanceStoreTest, QueryProjectsIdAndNameUnlessAskedForMore) {
  Put(Record("a", "alpha"));
  Put(Record("b", "beta"));
  struct Case {
    Json doc;
    Json keys;  // of every instance
  };
  // With no projection the answer is id and name, and id comes along even when not asked for. An
  // unknown key such as "nosuch" is ignored. The last case asks for distributed before runMode but
  // gets them the other way round, so the order follows the record and not the request.
  const std::vector<Case> cases = {
      {Json::object(), {"id", "name"}},
      {{{"project", {{"device", 1}}}}, {"id", "name", "device"}},
      {{{"project", {{"device", 1}, {"nosuch", 1}}}}, {"id", "name", "device"}},
      {{{"project", {{"name", 1}, {"distributed", 1}, {"runMode", 1}}}},
       {"id", "name", "runMode", "distributed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    auto list = List(c.doc);
    ASSERT_EQ(list.items.size(), 2u);
    for (const auto& s : list.items) EXPECT_EQ(Keys(s), c.keys);
  }
  // The filter matches one of the two rows, so count and items both give 1, below the limit of 5.
  auto counted = List({{"withCount", true}, {"filter", {{"name", "beta"}}}, {"limit", 5}});
  EXPECT_EQ(counted.count, 1);
  ASSERT_EQ(counted.items.size(), 1u);
  EXPECT_EQ(counted.items[0].id, "b");

  // FromJSON does not know the columns, so the unknown key gets through parsing and fails only in
  // Query. In a projection the same key is merely ignored.
  auto q = store::QueryOption::FromJSON({{"filter", {{"nosuch", 1}}}});
  auto failed = store_->Query(ctx_, project_, *q);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), CodeStatus(errors::kCodeInstanceQuery, 400));
}

TEST_P(DriverInstanceStoreTest, QueryJoinsUsersAskedForInTheProjection) {
  // The optional user gives three situations: known to the platform, unknown to it, and no user.
  auto with_user = [](std::string id, std::string name, std::optional<std::string> user) {
    auto r = Record(std::move(id), std::move(name));
    r.userId = std::move(user);
    return r;
  };
  Put(with_user("a", "alpha", "u1"));
  Put(with_user("b", "beta", "ghost"));  // unknown to the platform
  Put(with_user("c", "gamma", std::nullopt));
  // Earlier tests and dialects have left calls in the shared log, so only the difference from this
  // count means anything.
  size_t before = platform->sim->CallsOf("/core.UserService/Query").size();

  // The checks below go by position, and without the sort a database may return rows in any order.
  auto list = List({{"project", {{"user.phone", 1}, {"driverType", 1}}}, {"sort", {{"id", 1}}}});
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].user, kUsers[0]);
  EXPECT_EQ(list.items[0].driverType, "modbus");
  // An id the platform does not know gives a null user and no error, the same answer as for a row
  // without a user.
  EXPECT_TRUE(list.items[1].user.is_null());
  EXPECT_TRUE(list.items[2].user.is_null());
  auto calls = platform->sim->CallsOf("/core.UserService/Query");
  // Three rows lead to one call: the user ids are gathered first and asked for together.
  ASSERT_EQ(calls.size(), before + 1);
  Json query = calls.back()["request"]["query"];
  // Row c has no user and adds nothing to the list. Only user.phone was asked for, yet id and name
  // are requested too.
  EXPECT_EQ(query["filter"], Json::parse(R"({"id":{"$in":["u1","ghost"]}})"));
  EXPECT_EQ(query["project"], Json::parse(R"({"id":1,"name":1,"phone":1})"));
  EXPECT_EQ(calls.back()["project"], project_);

  // Without a user key no user is asked for, and none is answered.
  list = List({{"project", {{"driverType", 1}}}});
  for (const auto& s : list.items) EXPECT_TRUE(s.user.is_null()) << s.id;
  // Users wanted but nobody has one: the platform is not asked.
  list = List({{"project", {{"user", 1}}}, {"filter", {{"id", "c"}}}});
  ASSERT_EQ(list.items.size(), 1u);
  // The count is still one above the start, so neither of the two later queries reached the
  // platform.
  EXPECT_EQ(platform->sim->CallsOf("/core.UserService/Query").size(), before + 1);
}

// Builds its own simulator and client, so the scripted failure cannot disturb the tests that use
// the shared platform.
TEST_P(DriverInstanceStoreTest, UserQueryFailureIsReported) {
  std::string tag = simtest::UniqueTag();
  Json failing = simtest::Fixture({{"failures",
                                    {{{"method", "/core.UserService/Query"},
                                      {"status", false},
                                      {"info", "用户服务不可用"},
                                      {"detail", "down"}}}}});
  simtest::PlatformSim sim(failing, tag);
  ASSERT_TRUE(sim.ready());
  auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  DriverInstance store(db_, nullptr, made->first);
  // The record needs a user id, because the platform is not asked when no row has one.
  auto r = Record("a", "alpha");
  r.userId = "u1";
  ASSERT_TRUE(store.Create(ctx_, project_, &r).has_value());

  // The local variable named store does not get in the way of the namespace: a name before :: is
  // looked up among namespaces and types only.
  auto q = store::QueryOption::FromJSON({{"project", {{"user.name", 1}}}});
  auto list = store.Query(ctx_, project_, *q);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(CodeOf(list.error()), CodeStatus(errors::kCodeInstanceUsers, 400));
  // The platform's own message has to survive in the error text, so the caller can see which
  // service failed.
  EXPECT_NE(list.error().Text().find("用户服务不可用"), std::string::npos) << list.error().Text();
  // The second half of the pair is the client's cleanup; it runs while sim is still in scope.
  made->second();
}

// Runs each of the six tests once per dialect, 18 in all.
INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstanceStoreTest,
                         ::testing::Values(Dialect::kSQLite, Dialect::kPostgres, Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace model
