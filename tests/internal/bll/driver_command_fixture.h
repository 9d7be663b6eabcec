// Commands, tag writes and batch runs over real parts: the reload fixture's platform-sim,
// in-process gRPC server and SQLite store, plus the instruct stores, Redis, the script runner and
// the data-acquisition client, so that every record, platform log entry and flow start of an
// operation can be read back. One driver client serves the table; it records what it is asked
// on its run, write-tag and batch-run streams and answers as the test scripts it (or holds the
// answer until the test releases it).
#pragma once

#include <deque>
#include <set>

#include "apiclient/data_aquisition.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "script/runner.h"
#include "service/redisdb/redis.h"
#include "tests/internal/bll/driver_reload_fixture.h"

namespace bll::testing {

inline constexpr char kCmdGroup[] = "gc";
inline constexpr char kCmdTable[] = "t-cmd";
inline constexpr char kUnservedTable[] = "t-unserved";
inline constexpr char kCmdService[] = "svc-c1";
inline constexpr char kAnswerOK[] = R"({"code":200,"result":{"done":true}})";

inline Json CmdRecord(const std::string& id) {
  return {{"id", id},
          {"name", "泵" + id},
          {"device",
           {{"commands",
             {{{"name", "both"}, {"src", "record"}},
              {{"name", "rec-only"}, {"src", "record"}, {"params", {{"keep", true}}}}}},
            {"tags", {{{"id", "tag1"}, {"src", "record"}}, {{"id", "tag2"}, {"src", "record"}}}}}}};
}

inline Json CmdDevice(const std::string& group) {
  Json number_form = {
      {"type", "number"},
      {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4095}}},
      {"fixed", 0}};
  return {{"driver", kDriverType},
          {"groupId", group},
          {"settings", {{"port", 502}}},
          {"commands",
           {{{"name", "both"}, {"src", "table"}, {"params", {{"own", 1}}}},
            {{"name", "open"}, {"src", "table"}, {"form", {number_form}}},
            {{"name", "scaled"}, {"paramsScript", "const handler = (v) => v * 10"}}}},
          {"tags", {{{"id", "tag1"}, {"src", "table"}, {"addr", 40001}}}}};
}

// A table schema whose device belongs to `group`; the flow triggers read its columns.
inline Json Schema(const std::string& group) {
  return {{"device", CmdDevice(group)}, {"properties", {{"name", {{"type", "string"}}}}}};
}

// A live command flow on the records of `table` for `status`; its id is
// "flow-<table>-<status>".
inline Json CmdFlow(const std::string& table, const std::string& status) {
  Json names = Json::array();
  for (const char* n : {"both", "open", "rec-only", "scaled", "nope"})
    names.push_back({{"name", n}});
  return {{"id", "flow-" + table + "-" + status},
          {"name", "flow-" + status},
          {"type", "指令事件"},
          {"publishFlow", {{{"id", "node-" + status}}}},
          {"settings",
           {{"table", {{"id", table}}},
            {"selectType", "记录选择"},
            {"selectRecord", {{{"id", "r1"}}, {{"id", "r2"}}, {{"id", "r3"}}}},
            {"cmdStatus", status},
            {"command", names}}}};
}

// kCmdTable (served once Serve ran) and kUnservedTable (never reloaded), records r1..r3 each,
// and the three command flows of each; `extra` is merged over it.
inline Json CmdPlatform(const Json& extra = Json::object()) {
  Json records = {CmdRecord("r1"), CmdRecord("r2"), CmdRecord("r3")};
  Json flows = Json::array();
  for (const char* table : {kCmdTable, kUnservedTable}) {
    for (const char* status : {"send", "success", "fail"}) flows.push_back(CmdFlow(table, status));
  }
  Json f = simtest::Fixture({{"tables",
                              {{kCmdTable, {{"schema", Schema(kCmdGroup)}, {"records", records}}},
                               {kUnservedTable, {{"schema", Schema("gu")}, {"records", records}}}}},
                             {"flows", flows}});
  f.merge_patch(extra);
  return f;
}

// What the driver was asked, and how it answers.
struct Desk {
  std::mutex mu;  // guards all below
  std::condition_variable changed;
  std::vector<driverlink::Request> requests;
  std::deque<std::string> answers;   // the next answers, in order
  std::string fallback = kAnswerOK;  // when no scripted answer is left; "": hold the answer
  std::vector<driverlink::Reply> held;
};

class CommandFixture : public ReloadFixture {
 protected:
  static void StartCmdPlatform(const Json& extra = Json::object()) {
    tag() = simtest::UniqueTag();
    platform() = new simtest::PlatformSim(CmdPlatform(extra), tag());
    ASSERT_TRUE(platform()->ready());
  }

  void SetUp() override { BuildCmd(); }

  // A Driver with every dependency an operation uses; its driver connected and serving
  // kCmdTable.
  void BuildCmd(bool close_instruct = false, bool close_log_with_service = false,
                std::chrono::milliseconds answer_wait = 3s) {
    auto redis = redisdb::NewRedisDB({"", {testsupport::RedisAddr()}, "", 0});
    ASSERT_TRUE(redis.has_value()) << redis.error().Text();
    std::tie(redis_, close_redis_) = *redis;
    script::Settings script_settings;
    script_settings.threads = 1;
    auto runner = script::Runner::New(script_settings);
    ASSERT_TRUE(runner.has_value()) << runner.error().Text();
    runner_ = std::move(*runner);
    Build(false, answer_wait, [&](DriverDeps& deps, DriverSettings& s) {
      instruct_store_ = std::make_shared<model::DriverInstruct>(db_, nullptr, api_);
      log_store_ = std::make_shared<model::DriverInstructLog>(db_, nullptr);
      deps.InstructBll = std::make_shared<DriverInstruct>(instruct_store_, log_store_);
      deps.InstructLogBll = std::make_shared<DriverInstructLog>(log_store_);
      deps.CacheCli = std::make_shared<apiclient::DataAquisitionClient>(api_);
      deps.Redis = redis_;
      deps.Scripts = runner_;
      s.CloseDriverInstruct = close_instruct;
      s.CloseLogWithService = close_log_with_service;
    });
    AddInstance(kCmdService, kCmdGroup);
    ConnectDesk(kCmdService);
    auto st = driver_->Reload(ctx_, "", project_, kCmdGroup);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(driver_->ServiceOfTable(project_, kCmdTable), kCmdService);
  }

  void TearDown() override {
    ReloadFixture::TearDown();
    if (redis_) (void)redis_->Del(ctx_, {project_ + ":" + kCmdTable, project_ + ":table"});
    if (close_redis_) close_redis_();
    runner_.reset();
  }

  void ConnectDesk(const std::string& id) {
    driverlink::ClientOptions options;
    auto desk = desk_;
    options.handler = [desk](const driverlink::Request& req, const driverlink::Reply& reply) {
      if (req.stream == driverlink::Stream::kStart) return reply.Send(kOK);
      std::string answer;
      {
        std::lock_guard lock(desk->mu);
        desk->requests.push_back(req);
        if (!desk->answers.empty()) {
          answer = desk->answers.front();
          desk->answers.pop_front();
        } else {
          answer = desk->fallback;
        }
        if (answer.empty()) desk->held.push_back(reply);
        desk->changed.notify_all();
      }
      if (!answer.empty()) reply.Send(answer);
    };
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                       grpc::InsecureChannelCredentials());
    auto client = std::make_unique<driverlink::DriverClient>(
        channel, driverlink::Identity{project_, kDriverType, "Modbus 驱动", id}, options);
    client->Start();
    ASSERT_TRUE(client->WaitReady(10s));
    clients_[id] = std::move(client);
  }

  void Script(std::vector<std::string> answers, std::string fallback = kAnswerOK) {
    std::lock_guard lock(desk_->mu);
    desk_->answers.assign(answers.begin(), answers.end());
    desk_->fallback = std::move(fallback);
  }
  std::vector<driverlink::Request> Requests() {
    std::lock_guard lock(desk_->mu);
    return desk_->requests;
  }
  bool WaitRequests(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(desk_->mu);
    return desk_->changed.wait_for(lock, bound, [&] { return desk_->requests.size() >= n; });
  }
  // Answers the oldest held request with `answer`.
  void Release(const std::string& answer) {
    driverlink::Reply reply(nullptr, "");
    {
      std::lock_guard lock(desk_->mu);
      ASSERT_FALSE(desk_->held.empty());
      reply = desk_->held.front();
      desk_->held.erase(desk_->held.begin());
    }
    reply.Send(answer);
  }

  Caller Who(const std::string& request_type = "web") {
    return Caller{request_type, "10.1.2.3", project_, "u1"};
  }
  entity::Command Cmd(const std::string& name, Json params = Json::object(), int64_t retry = 0,
                      const std::string& table = kCmdTable) {
    entity::Command c;
    c.table = table;
    c.tableData = "r1";
    c.name = name;
    c.retry = retry;
    c.params = std::move(params);
    return c;
  }

  // What the stores hold for this test's project (empty before the first record).
  std::vector<entity::DriverInstruct> Instructs() {
    auto q = store::QueryOption::FromJSON(
        {{"project", {{"command", 1}, {"tag", 1}, {"table", 1}, {"tableData", 1}, {"user", 1}}}});
    std::vector<entity::DriverInstruct> out;
    (void)instruct_store_->Query(ctx_, project_, *q, &out);
    return out;
  }
  std::vector<entity::DriverInstructLog> Lines() {
    auto q = store::QueryOption::FromJSON(
        {{"project", {{"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}}}});
    std::vector<entity::DriverInstructLog> out;
    (void)log_store_->Query(ctx_, project_, *q, &out);
    return out;
  }
  std::vector<entity::DriverInstructRelation> Relations() {
    std::vector<entity::DriverInstructRelation> out;
    (void)log_store_->QueryRelations(ctx_, project_, store::QueryOption{}, &out);
    return out;
  }
  // The platform log entries of this project, in order.
  std::vector<Json> PlatformLogs() {
    std::vector<Json> out;
    for (auto& c : platform()->CallsOf("/core.LogService/Create")) {
      if (c["project"] == project_) out.push_back(c["request"]["data"]);
    }
    return out;
  }
  // The flows started for this project, by flow id in start order.
  std::vector<std::string> FlowStarts() {
    std::vector<std::string> out;
    for (auto& c : platform()->CallsOf("/engine.EngineService/Run")) {
      if (c["request"]["projectId"] == project_) out.push_back(c["request"]["element"]["id"]);
    }
    return out;
  }
  // Flow starts for `status`, on either table.
  size_t Starts(const std::string& status) {
    size_t n = 0;
    for (const auto& id : FlowStarts()) n += id.ends_with("-" + status) ? 1 : 0;
    return n;
  }

  static int64_t Code(const errors::Error& e) { return e.Response() ? e.Response()->Code : 0; }

  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
  std::shared_ptr<redisdb::RedisDB> redis_;
  util::Cleanup close_redis_;
  std::shared_ptr<script::Runner> runner_;
  std::shared_ptr<model::DriverInstruct> instruct_store_;
  std::shared_ptr<model::DriverInstructLog> log_store_;
};

inline const std::string kGreen =
    "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>";
inline std::string Red(const std::string& text) {
  return "<span style=\"color: red\">" + text + "</span>";
}

}  // namespace bll::testing
