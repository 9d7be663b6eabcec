// Both flow triggers against platform-sim and Redis: liveness and matching rules, the start
// variables the flow engine receives, failure texts, and the cache layers.
#include <ctime>

#include <gtest/gtest.h>

#include "internal/flow/flow.h"
#include "internal/flow/reads.h"
#include "tests/apiclient/platform_sim.h"

namespace flow {
namespace {

using simtest::Json;

// Times are relative to the current clock, so flows and records keep their intended age whenever
// the test runs.
std::string LocalText(std::chrono::seconds offset) {
  return util::FormatDateTime(util::Now() + offset);
}
const auto kDay = std::chrono::hours(24);

// A live, published flow of `type` with `settings`; `extra` merged over it.
Json Flow(const std::string& id, const char* type, Json settings, Json extra = Json::object()) {
  // The defaults describe a flow that may run: a non-empty publishFlow and no flags or time
  // limits. The node id is derived from the flow id, which lets a test tell whose configuration
  // reached the engine.
  Json f = {{"id", id},
            {"name", id},
            {"type", type},
            {"publishFlow", {{{"id", "node-" + id}}}},
            {"settings", std::move(settings)}};
  // merge_patch merges objects key by key but replaces arrays whole, so an `extra` with an empty
  // publishFlow really empties the list.
  f.merge_patch(extra);
  return f;
}

// Each test calls Start first, then fires a trigger and reads back what the simulator recorded.
// Project and table names carry the test's tag, which also keeps the Redis keys of different tests
// apart.
class TriggerTest : public ::testing::Test {
 protected:
  // Starts platform-sim with table `table_` (schema with a department relation and a date
  // column, records r1 and r2) and `flows`.
  void Start(const std::function<Json(const std::string& table)>& make_flows,
             const Json& failures = Json::array()) {
    tag_ = simtest::UniqueTag();
    project_ = "p-" + tag_;
    table_ = "tbl-" + tag_;
    // The flows come from a callback because their settings must name the table, whose name exists
    // only once the tag has been drawn.
    Json flows = make_flows(table_);
    Json schema = {{"properties",
                    {{"name", {{"type", "string"}}},
                     {"depts", {{"type", "array"}, {"relateTo", "Department"}, {"key", "dept"}}},
                     {"createTime", {{"type", "string"}, {"format", "date-time"}}}}}};
    // The ages matter to range queries: "前7天" covers r1, created a day ago, but not r2, created
    // thirty days ago. Only r1 has departments.
    Json records = {{{"id", "r1"}, {"name", "pump"}, {"dept", {"d1", "d2"}},
                     {"createTime", LocalText(-kDay)}},
                    {{"id", "r2"}, {"name", "fan"}, {"createTime", LocalText(-30 * kDay)}}};
    Json fixture = simtest::Fixture({{"tables", {{table_, {{"schema", schema}, {"records", records}}}}},
                                     {"flows", flows},
                                     {"failures", failures}});
    // The simulator and the client configuration below receive the same tag, and both must be
    // given it for the client to work with this test's simulator.
    sim_ = std::make_unique<simtest::PlatformSim>(fixture, tag_);
    ASSERT_TRUE(sim_->ready());
    etcd_ = simtest::Etcd();
    auto made = apiclient::NewClient(etcd_, simtest::ApiConfig(tag_));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::tie(client_, cleanup_) = *made;
    facade_ = std::make_unique<apiclient::DataAquisitionClient>(client_);
    auto redis = redisdb::NewRedisDB({"", {testsupport::RedisAddr()}, "", 0});
    ASSERT_TRUE(redis.has_value()) << redis.error().Text();
    std::tie(redis_, redis_cleanup_) = *redis;
  }
  // A failed ASSERT in Start only returns from Start, so any of these members may still be unset
  // here, hence the checks. The record hash and the schema hash are deleted while the Redis client
  // is still usable, and etcd is closed after the API client that was built on it.
  void TearDown() override {
    if (redis_) (void)redis_->Del(ctx_, {project_ + ":" + table_});
    if (redis_) (void)redis_->Del(ctx_, {project_ + ":table"});
    if (redis_cleanup_) redis_cleanup_();
    if (cleanup_) cleanup_();
    if (etcd_) (void)etcd_->Close();
  }

  // By default the message satisfies CmdSettings with Pick: record r1, command "open", status
  // "success". Tests change one part to provoke a mismatch or an error.
  Json CmdMessage(const std::string& record = "r1", const char* status = "success") {
    return {{"tableDataId", record},
            {"tableId", table_},
            {"command", {{"name", "open"}, {"params", {{"a", 1}}}}},
            {"cmdStatus", status}};
  }
  errors::Status TriggerCmd(const Json& msg) {
    return TriggerExecCmdFlow(ctx_, *redis_, *facade_, *client_, project_, msg);
  }
  errors::Status TriggerEvent(const DriverEvent& e) {
    return TriggerExecDriverEvent(ctx_, *redis_, *facade_, *client_, project_, e);
  }
  // The flow engine's runs, by flow id.
  std::map<std::string, Json> Runs() {
    // Keyed by flow id, so a second run of the same flow overwrites the first. Tests that care
    // about the number of runs count the raw calls instead.
    std::map<std::string, Json> out;
    for (auto& c : sim_->CallsOf("/engine.EngineService/Run")) {
      out[c["request"]["element"]["id"].get<std::string>()] = c["request"];
    }
    return out;
  }

  base::Context ctx_;
  std::string tag_, project_, table_;
  std::unique_ptr<simtest::PlatformSim> sim_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<apiclient::Client> client_;
  util::Cleanup cleanup_;
  std::unique_ptr<apiclient::DataAquisitionClient> facade_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  util::Cleanup redis_cleanup_;
};

// Listing "open" twice checks that a flow with two matching commands still runs once. `extra` is
// merged last and so overrides the rest; a `command` list in it replaces both entries.
Json CmdSettings(const std::string& table, Json select, Json extra = Json::object()) {
  Json s = {{"table", {{"id", table}}},
            {"cmdStatus", "success"},
            {"command", {{{"name", "open"}}, {{"name", "open"}}}}};
  s.merge_patch(select);
  s.merge_patch(extra);
  return s;
}

// r1 stands second on purpose: a match has to look past the first selected record.
Json Pick() {
  return {{"selectType", "记录选择"}, {"selectRecord", {{{"id", "r2"}}, {{"id", "r1"}}}}};
}

TEST_F(TriggerTest, CommandFlowsLivenessMatchingAndVariables) {
  // From f-invalid to f-othercmd each flow breaks exactly one condition, so a rule that stopped
  // working would show up as an extra run. f-badstart has a start time that can't be parsed, which
  // keeps the flow from running but does not fail the trigger. f-range-miss passes the other
  // checks, but its query finds no record.
  Start([](const std::string& table) {
    return Json{
        Flow("f-invalid", kTypeCommand, CmdSettings(table, Pick()), {{"invalid", true}}),
        Flow("f-disabled", kTypeCommand, CmdSettings(table, Pick()), {{"disable", true}}),
        Flow("f-unpublished", kTypeCommand, CmdSettings(table, Pick()),
             {{"publishFlow", Json::array()}}),
        Flow("f-future", kTypeCommand, CmdSettings(table, Pick()),
             {{"startTime", LocalText(kDay)}}),
        Flow("f-badstart", kTypeCommand, CmdSettings(table, Pick()),
             {{"startTime", "yesterday"}}),
        Flow("f-ended", kTypeCommand, CmdSettings(table, Pick()),
             {{"endTime", LocalText(-kDay)}}),
        Flow("f-othertable", kTypeCommand, CmdSettings("elsewhere", Pick())),
        Flow("f-status", kTypeCommand, CmdSettings(table, Pick(), {{"cmdStatus", "fail"}})),
        Flow("f-othercmd", kTypeCommand,
             CmdSettings(table, Pick(), {{"command", {{{"name", "close"}}}}})),
        Flow("f-pick", kTypeCommand, CmdSettings(table, Pick()),
             {{"startTime", LocalText(-kDay)}, {"endTime", LocalText(kDay)}}),
        Flow("f-range", kTypeCommand,
             CmdSettings(table, {{"selectType", "范围定义"}, {"query", {{"createTime", "前7天"}}}})),
        Flow("f-range-miss", kTypeCommand,
             CmdSettings(table, {{"selectType", "范围定义"}, {"query", {{"name", "nobody"}}}})),
    };
  });
  auto st = TriggerCmd(CmdMessage());
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u) << sim_->Calls().size();
  ASSERT_TRUE(runs.contains("f-pick"));
  ASSERT_TRUE(runs.contains("f-range"));
  EXPECT_EQ(sim_->CallsOf("/engine.EngineService/Run").size(), 2u);  // f-pick names "open" twice

  const Json& run = runs["f-pick"];
  EXPECT_EQ(run["projectId"], project_);
  // The published nodes travel as JSON text inside a string, so they are parsed before comparing.
  EXPECT_EQ(Json::parse(run["config"].get<std::string>()), (Json{{{"id", "node-f-pick"}}}));
  EXPECT_EQ(run["element"]["type"], "command");
  // The element carries the flow's settings unchanged, including the duplicate command.
  EXPECT_EQ(run["element"]["_config"], CmdSettings(table_, Pick()));
  const Json& vars = run["variables"];
  EXPECT_EQ(vars["#project"], project_);
  EXPECT_TRUE(vars["#startTimestamp"].is_string());
  // Apart from the entries starting with #project and #startTimestamp, variables sit under the
  // flow's own id.
  const Json& mine = vars["f-pick"];
  // References pair an id with the table it lives in: a table refers to the fixed name "table",
  // while a record refers to the id of its own table.
  EXPECT_EQ(mine["#$table"], (Json{{"id", table_}, {"_tableName", "table"}}));
  EXPECT_EQ(mine["#$tableData"], (Json{{"id", "r1"}, {"_tableName", table_}}));
  // The schema leads here: column `depts` relates to Department and has the key `dept`, so r1's
  // `dept` list ["d1","d2"] becomes a map with one reference per department id.
  EXPECT_EQ(mine["#$department"], (Json{{"d1", {{"id", "d1"}, {"_tableName", "dept"}}},
                                        {"d2", {{"id", "d2"}, {"_tableName", "dept"}}}}));
  EXPECT_EQ(mine["cmdName"], "open");
  auto t = util::ParseTimeText(mine["time"].get<std::string>());
  ASSERT_TRUE(t.has_value()) << mine["time"];
  // The command message has no time of its own, so the current time is used; a minute of slack
  // absorbs a slow run.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::seconds(60));

  // The expired flow was marked invalid, and nothing else was changed.
  auto updates = sim_->CallsOf("/flow.FlowService/Update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["request"]["id"], "f-ended");
  EXPECT_EQ(updates[0]["request"]["data"], (Json{{"invalid", true}}));

  // The range query went out with absolute bounds, not the relative word.
  auto queries = sim_->CallsOf("/core.TableDataService/Query");
  // One query each for f-range and f-range-miss. Flows are handled in the order listed, so the
  // first query belongs to f-range and filters on createTime.
  ASSERT_EQ(queries.size(), 2u);
  const Json& cond = queries[0]["request"]["query"]["filter"]["createTime"];
  EXPECT_TRUE(cond.contains("$gte") && cond.contains("$lt")) << cond;
  EXPECT_EQ(queries[0]["request"]["table"], table_);
}

// An empty selection is an error that stops the loop, not a mismatch to skip: f-after would match
// this message but never runs.
TEST_F(TriggerTest, EmptyRecordSelectionEndsTheTrigger) {
  Start([](const std::string& table) {
    return Json{Flow("f-empty", kTypeCommand,
                     CmdSettings(table, {{"selectType", "记录选择"}, {"selectRecord", Json::array()}})),
                Flow("f-after", kTypeCommand, CmdSettings(table, Pick()))};
  });
  auto st = TriggerCmd(CmdMessage());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "记录选择长度为0");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(TriggerTest, CommandMessageValidation) {
  Start([](const std::string&) { return Json::array(); });
  struct Case {
    // Damages one field of an otherwise valid message, so the error text can only come from that
    // field.
    std::function<void(Json&)> spoil;
    const char* want;
  };
  const Case cases[] = {
      {[](Json& m) { m.erase("tableDataId"); }, "数据消息中tableDataId字段不存在或类型错误"},
      {[](Json& m) { m["tableId"] = 5; }, "数据消息中tableId字段不存在或类型错误"},
      {[](Json& m) { m["command"] = "open"; }, "数据消息中command字段不存在或类型错误"},
      {[](Json& m) { m["command"].erase("name"); },
       "数据消息中command对象中name字段不存在或类型错误"},
      {[](Json& m) { m.erase("cmdStatus"); }, "数据消息中cmdStatus字段不存在或类型错误"},
  };
  for (const auto& c : cases) {
    // A fresh message for each case keeps the damage from adding up.
    Json msg = CmdMessage();
    c.spoil(msg);
    auto st = TriggerCmd(msg);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Validation comes before the flow lookup: a bad message causes no platform call at all.
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(TriggerTest, CommandTriggerFailureTexts) {
  // The simulator answers the flow query with an unsuccessful status. Its `info` ends up after
  // "message:" and its `detail` after "err:", behind the prefixes that each calling layer adds in
  // front.
  Json failures = Json::array(
      {{{"method", "/flow.FlowService/Query"}, {"status", false}, {"info", "x"}, {"detail", "y"}}});
  Start([](const std::string&) { return Json::array(); }, failures);
  auto st = TriggerCmd(CmdMessage());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "获取执行指令流程失败: 按类型查询流程错误,查询接口错误,调用流程grpc错误,message: x, "
            "err: 响应不成功, y");
}

// Unlike a flow that doesn't match, a record that can't be read fails the whole trigger.
TEST_F(TriggerTest, MissingRecordEndsTheTrigger) {
  Start([](const std::string& table) {
    return Json{Flow("f-pick", kTypeCommand, CmdSettings(table, Pick()))};
  });
  auto st = TriggerCmd(CmdMessage("nope"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "获取当前模型(" + table_ +
                                   ")的资产(nope)失败:查询接口错误,message: 记录不存在, err: "
                                   "响应不成功, nope");
  // The fixture has no driver event flow, yet this event fails as well: the record is read whether
  // or not a flow would match.
  DriverEvent e{table_, "nope", "alarm", std::nullopt, nullptr};
  st = TriggerEvent(e);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared here; the event trigger words its own prefix differently from the
  // command trigger.
  EXPECT_TRUE(st.error().Text().starts_with("获取当前表[" + table_ + "]资产[nope]失败:查询接口错误,"))
      << st.error().Text();
  EXPECT_TRUE(Runs().empty());
}

// A null argument leaves its section out of the settings, which is how a test says "not
// configured". Other values are stored with their type, so a number can serve as a malformed event
// id.
Json EventSettings(Json table, Json table_data, Json event) {
  Json s = Json::object();
  if (!table.is_null()) s["table"] = {{"id", table}};
  if (!table_data.is_null()) s["tableData"] = {{"id", table_data}};
  if (!event.is_null()) s["event"] = {{"id", event}};
  return s;
}

TEST_F(TriggerTest, EventFlowsMatchingAndVariables) {
  // A configured record decides the match by itself: e-record runs for r1 although it names
  // another table, and e-otherrecord does not run although its table fits. Without a record the
  // table decides, as in e-table. A flow with no event configured never matches, and e-cmd is
  // passed over because of its type.
  Start([](const std::string& table) {
    return Json{
        Flow("e-record", kTypeDriverEvent, EventSettings("elsewhere", "r1", "alarm")),
        Flow("e-table", kTypeDriverEvent, EventSettings(table, nullptr, "alarm")),
        Flow("e-otherrecord", kTypeDriverEvent, EventSettings(table, "r2", "alarm")),
        Flow("e-otherevent", kTypeDriverEvent, EventSettings(table, nullptr, "other")),
        Flow("e-noevent", kTypeDriverEvent, EventSettings(table, nullptr, nullptr)),
        Flow("e-invalid", kTypeDriverEvent, EventSettings(table, nullptr, "alarm"),
             {{"invalid", true}}),
        Flow("e-cmd", kTypeCommand, EventSettings(table, nullptr, "alarm")),
    };
  });
  const int64_t secs = 1715740200;
  DriverEvent e{table_, "r1", "alarm", secs, Json{{"temp", 81.5}}};
  auto st = TriggerEvent(e);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs.contains("e-record") && runs.contains("e-table"));
  const Json& vars = runs["e-table"]["variables"]["e-table"];
  // The expected text is made with the same formatter from the same instant, so it holds in any
  // time zone.
  std::string want_time = util::FormatDateTime(util::SystemTime(std::chrono::seconds(secs)));
  EXPECT_EQ(vars["time"], want_time);
  EXPECT_EQ(vars["#$table"], (Json{{"id", table_}, {"_tableName", "table"}}));
  EXPECT_EQ(vars["#$tableData"], (Json{{"id", "r1"}, {"_tableName", table_}}));
  // The event's data is stored under the event id, here "alarm".
  EXPECT_EQ(vars["alarm"], (Json{{"temp", 81.5}}));
  // r1 does have departments, but the event trigger adds none; only command flows receive them.
  EXPECT_FALSE(vars.contains("#$department"));
  EXPECT_EQ(runs["e-table"]["element"]["type"], "driverEvent");
  EXPECT_EQ(runs["e-table"]["variables"]["#project"], project_);

  // The same instant in milliseconds gives the same time text.
  e.UnixTime = secs * 1000;
  // 1715740200 and 1715740200000 must be read as the same instant, so the unit has to be told from
  // the size of the number.
  ASSERT_TRUE(TriggerEvent(e).has_value());
  auto all = sim_->CallsOf("/engine.EngineService/Run");
  // The simulator keeps its record across triggers: two runs from the first event plus two from
  // this one.
  ASSERT_EQ(all.size(), 4u);
  for (const auto& c : all) {
    const std::string id = c["request"]["element"]["id"];
    EXPECT_EQ(c["request"]["variables"][id]["time"], want_time);
  }
}

TEST_F(TriggerTest, EventValidationAndBadEventSetting) {
  // The event id 5 is a number where text is expected. e-after is a valid flow behind it and shows
  // whether the loop stops.
  Start([](const std::string& table) {
    return Json{Flow("e-bad", kTypeDriverEvent, EventSettings(table, nullptr, 5)),
                Flow("e-after", kTypeDriverEvent, EventSettings(table, nullptr, "alarm"))};
  });
  struct Case {
    DriverEvent e;
    const char* want;
  };
  // The first three events lack a required id. The last event is complete, so its error comes from
  // e-bad's settings and ends the trigger before e-after can run.
  const Case cases[] = {
      {{"", "r1", "alarm", {}, nullptr}, "表id为空"},
      {{table_, "", "alarm", {}, nullptr}, "设备id为空"},
      {{table_, "r1", "", {}, nullptr}, "事件id为空"},
      {{table_, "r1", "alarm", {}, nullptr}, "节点配置中事件id格式错误"},
  };
  for (const auto& c : cases) {
    auto st = TriggerEvent(c.e);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_TRUE(Runs().empty());
}

TEST_F(TriggerTest, EngineFailureIsLoggedAndTheLoopGoesOn) {
  // Every engine run fails with this gRPC status, for both flows.
  Json failures = Json::array({{{"method", "/engine.EngineService/Run"}, {"grpcCode", 14}}});
  Start([](const std::string& table) {
    return Json{Flow("e-1", kTypeDriverEvent, EventSettings(table, nullptr, "alarm")),
                Flow("e-2", kTypeDriverEvent, EventSettings(table, nullptr, "alarm"))};
  }, failures);
  DriverEvent e{table_, "r1", "alarm", std::nullopt, 1};
  // A failed engine call does not reach the caller, unlike errors in the flow settings or in
  // reading the record. The two calls below prove that e-2 was still tried after e-1 had failed.
  EXPECT_TRUE(TriggerEvent(e).has_value());
  EXPECT_EQ(sim_->CallsOf("/engine.EngineService/Run").size(), 2u);
}

// Records and schemas come from memory, then the Redis hash, then the platform.
TEST_F(TriggerTest, CacheLayers) {
  Start([](const std::string&) { return Json::array(); });
  // Records of a table share one hash named project:table, with the record id as the field.
  const std::string hash = project_ + ":" + table_;
  Json cached = {{"id", "r9"}, {"name", "only in redis"}};
  // r9 is unknown to the platform, so finding it proves that Redis was read.
  ASSERT_TRUE(redis_->HSet(ctx_, hash, {{"r9", cached.dump()}}).Ok());
  auto r9 = ReadRecord(ctx_, *redis_, *client_, project_, table_, "r9");
  ASSERT_TRUE(r9.has_value()) << r9.error().Text();
  EXPECT_EQ(*r9, cached);
  EXPECT_TRUE(sim_->CallsOf("/core.TableDataService/Get").empty());

  // From the platform once; written back to the hash; then served from memory.
  for (int i = 0; i < 3; ++i) {
    auto r1 = ReadRecord(ctx_, *redis_, *client_, project_, table_, "r1");
    ASSERT_TRUE(r1.has_value()) << r1.error().Text();
    EXPECT_EQ((*r1)["name"], "pump");
  }
  // Three reads cost a single platform call.
  EXPECT_EQ(sim_->CallsOf("/core.TableDataService/Get").size(), 1u);
  auto stored = redis_->HGet(ctx_, hash, "r1").Text();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Json::parse(*stored)["name"], "pump");

  // A schema field holding "null" counts as missing and is replaced.
  ASSERT_TRUE(redis_->HSet(ctx_, project_ + ":table", {{table_, "null"}}).Ok());
  // Schemas live in a hash named project:"table", with the table id as the field. The text "null"
  // is valid JSON, so it has to be recognised as missing explicitly; otherwise it would be
  // returned as the schema.
  auto schema = ReadSchema(ctx_, *redis_, *client_, project_, table_);
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  EXPECT_TRUE(schema->contains("properties"));
  EXPECT_EQ(sim_->CallsOf("/core.TableSchemaService/Get").size(), 1u);
  EXPECT_NE(*redis_->HGet(ctx_, project_ + ":table", table_).Text(), "null");

  // Undecodable text in Redis, and a Redis failure (the hash name holds a plain string).
  ASSERT_TRUE(redis_->HSet(ctx_, hash, {{"bad", "{not json"}}).Ok());
  // Broken cached text is reported as an error, without falling back to the platform.
  auto bad = ReadRecord(ctx_, *redis_, *client_, project_, table_, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("解序列化工作表记录错误,")) << bad.error().Text();
  const std::string wrong = project_ + ":wrongtype";
  ASSERT_TRUE(redis_->Set(ctx_, wrong, "x", std::chrono::milliseconds(0)).Ok());
  // With "wrongtype" as the table, the hash name becomes the plain string key set above, and Redis
  // refuses a hash read on it.
  auto failed = ReadRecord(ctx_, *redis_, *client_, project_, "wrongtype", "r1");
  (void)redis_->Del(ctx_, {wrong});
  // Checked only after the key is deleted, since TearDown doesn't know this key and a failed
  // assertion would leave it behind.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("查询内存数据库错误,WRONGTYPE"))
      << failed.error().Text();
}

}  // namespace
}  // namespace flow
