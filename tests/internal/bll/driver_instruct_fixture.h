// Fixtures of the instruct business-object suites: a store on each of the three real databases
// with the instruct and instruct-log stores and business objects over it, and a platform-sim
// holding two tables with records and two users, with a client that sees only that simulator.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "service/util/timex.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"

namespace instructtest {

using Json = nlohmann::json;

// Tables "t1" (records a, b) and "t2" (record c), users u1 and u2: every object carries more
// than `id` and `name`, so that a test sees whether a look-up passed on the whole object.
inline Json DefaultPlatform() {
  Json tables = {
      {"t1",
       {{"schema", {{"name", "泵表"}, {"properties", {{"pressure", {{"type", "number"}}}}}}},
        {"records",
         {{{"id", "a"}, {"name", "泵A"}, {"pressure", 1.5}},
          {{"id", "b"}, {"name", "泵B"}, {"pressure", 2.5}}}}}},
      {"t2",
       {{"schema", {{"name", "风机表"}}},
        {"records", {{{"id", "c"}, {"name", "风机C"}, {"rpm", 900}}}}}}};
  Json users = {{{"id", "u1"}, {"name", "张三"}, {"phone", "111"}},
                {{"id", "u2"}, {"name", "李四"}, {"phone", "222"}}};
  return {{"tables", tables}, {"users", users}};
}

// One platform-sim and a client that sees only it.
struct Platform {
  Json data;
  std::unique_ptr<simtest::PlatformSim> sim;
  std::shared_ptr<apiclient::Client> client;
  util::Cleanup cleanup;

  ~Platform() {
    if (cleanup) cleanup();
  }
  // The table schema as the platform answers it (with its id).
  Json Schema(const std::string& table) const {
    Json s = data["tables"][table]["schema"];
    s["id"] = table;
    return s;
  }
  Json Record(const std::string& table, const std::string& id) const {
    for (const auto& r : data["tables"][table]["records"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  Json User(const std::string& id) const {
    for (const auto& u : data["users"]) {
      if (u["id"] == id) return u;
    }
    return nullptr;
  }
};

// Starts platform-sim with DefaultPlatform() and `extra` merged over it (failures, ...).
inline std::unique_ptr<Platform> StartPlatform(const Json& extra = Json::object()) {
  auto p = std::make_unique<Platform>();
  p->data = DefaultPlatform();
  p->data.merge_patch(extra);
  std::string tag = simtest::UniqueTag();
  p->sim = std::make_unique<simtest::PlatformSim>(simtest::Fixture(p->data), tag);
  auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag));
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  if (made) std::tie(p->client, p->cleanup) = std::move(*made);
  return p;
}

// The stores and business objects on GetParam()'s database, in a project of their own.
class StoreFixture : public ::testing::TestWithParam<store::Dialect> {
 protected:
  void SetUp() override {
    auto opened = store::NewDB(store::testing::SettingsFor(GetParam()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    close_ = opened->cleanup;
    project_ = store::testing::UniqueProject();
    Build(nullptr, {});
  }
  void TearDown() override {
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (close_) close_();
  }

  // (Re)builds the stores and business objects over `client` with `settings`.
  void Build(std::shared_ptr<apiclient::Client> client, bll::DriverInstructLogSettings settings) {
    instruct_store_ = std::make_shared<model::DriverInstruct>(db_, nullptr, std::move(client));
    log_store_ = std::make_shared<model::DriverInstructLog>(db_, nullptr);
    instructs_ = std::make_unique<bll::DriverInstruct>(instruct_store_, log_store_);
    logs_ = std::make_unique<bll::DriverInstructLog>(log_store_, settings);
  }

  // An instruct with the ids of its user, table and records, at a local time text.
  void Put(const std::string& id, const std::string& user, const std::string& table,
           const std::vector<std::string>& records, const std::string& time) {
    entity::DriverInstructSchema form{.id = id, .time = time};
    if (!user.empty()) form.user = Json{{"id", user}};
    if (!table.empty()) form.table = Json{{"id", table}};
    if (!records.empty()) {
      form.tableData.emplace();
      for (const auto& r : records) form.tableData->push_back(Json{{"id", r}});
    }
    auto st = instructs_->Create(ctx_, project_, &form);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void Relate(const std::string& instruct, const std::string& serial) {
    entity::DriverInstructRelation rel{.instructid = instruct, .serialNo = serial};
    auto st = log_store_->CreateInstructLogRelation(ctx_, project_, &rel);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void Line(const std::string& id, const std::string& serial, const std::string& time) {
    entity::DriverInstructLogSchema line{
        .id = id, .type = "驱动", .serialNo = serial, .status = "ok", .time = time};
    auto st = logs_->Create(ctx_, project_, &line);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  bll::Page<entity::DriverInstructSchema> List(const Json& doc) {
    auto q = store::QueryOption::FromJSON(doc);
    EXPECT_TRUE(q.has_value()) << doc.dump();
    auto page = instructs_->Query(ctx_, project_, q.value_or(store::QueryOption{}));
    EXPECT_TRUE(page.has_value()) << page.error().Text();
    return page.value_or(bll::Page<entity::DriverInstructSchema>{});
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::DB> db_;
  std::function<void()> close_;
  std::string project_;
  std::shared_ptr<model::DriverInstruct> instruct_store_;
  std::shared_ptr<model::DriverInstructLog> log_store_;
  std::unique_ptr<bll::DriverInstruct> instructs_;
  std::unique_ptr<bll::DriverInstructLog> logs_;
};

// The suite-wide platform of InstructFixture.
inline Platform* platform = nullptr;

// StoreFixture over one platform-sim shared by the whole suite.
class InstructFixture : public StoreFixture {
 protected:
  static void SetUpTestSuite() { platform = StartPlatform().release(); }
  static void TearDownTestSuite() {
    delete platform;
    platform = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(platform && platform->sim->ready() && platform->client);
    StoreFixture::SetUp();
    Build(platform->client, {});
  }
};

}  // namespace instructtest
