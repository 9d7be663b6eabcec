// The client's methods against platform-sim: what each method sends, how replies and failures
// read, and the input checks that fail before anything is sent.
#include <cmath>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "apiclient/data_aquisition.h"
#include "tests/apiclient/platform_sim.h"

namespace apiclient {
namespace {

using simtest::Json;

// Exercises the client's methods end to end against a simulated platform, comparing what a method
// returns with what the simulator recorded. ClientTest prepares a simulator filled from this
// fixture and a client that share one tag, and its tests cover ordinary calls, the table facade
// and input checks. The ClientFailureTest cases build their own pair instead, because they script
// failing, deeply nested or delayed replies through the fixture's "failures" list. In both groups
// the client's cleanup runs before the etcd connection is closed. The two records and the single
// flow here are what the filters in the tests select from.
Json TablesFixture() {
  return simtest::Fixture(
      {{"tables",
        {{"tbl",
          {{"schema", {{"name", "pumps"}, {"properties", {{"name", {{"type", "string"}}}}}}},
           {"records", {{{"id", "r1"}, {"name", "p1"}}, {{"id", "r2"}, {"name", "p2"}}}}}}}},
       {"users", {{{"id", "u1"}, {"name", "alice"}}}},
       {"flows", {{{"id", "f1"}, {"type", "指令事件"}}}}});
}

// Gives each test its own simulator, etcd connection and client, so recorded calls and cached
// tokens do not leak between tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same tag goes to the simulator and into the client's configuration; it is what pairs the
    // two, and it keeps this run apart from others.
    tag_ = simtest::UniqueTag();
    sim_ = std::make_unique<simtest::PlatformSim>(TablesFixture(), tag_);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use client_
    // without checking it.
    ASSERT_TRUE(sim_->ready());
    etcd_ = simtest::Etcd();
    ASSERT_NE(etcd_, nullptr);
    auto made = NewClient(etcd_, simtest::ApiConfig(tag_));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    client_ = made->first;
    cleanup_ = made->second;
  }
  // googletest calls this even after a fatal failure in SetUp, hence the checks for parts that
  // were never made. The client goes first, since it was made with the etcd connection.
  void TearDown() override {
    if (cleanup_) cleanup_();
    if (etcd_) (void)etcd_->Close();
  }

  base::Context ctx_;
  std::string tag_;
  // Declared ahead of etcd_ and client_, so the simulator is destroyed after them.
  std::unique_ptr<simtest::PlatformSim> sim_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<Client> client_;
  util::Cleanup cleanup_;
};

// Reads a schema, queries table data, creates a log entry and starts a flow; each call is seen
// by the platform with the project header and the client's access token.
TEST_F(ClientTest, MethodsReachThePlatform) {
  const std::string project = "p-" + tag_;
  Json schema;
  auto raw = client_->GetTableSchema(ctx_, project, "tbl", &schema);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  EXPECT_EQ(schema["name"], "pumps");
  // The method returns the raw text and also fills the target; both must describe the same
  // document.
  EXPECT_EQ(Json::parse(*raw), schema);

  Json rows;
  // The fixture has r1 and r2, and the filter names r2 alone. A filter lost on the way would give
  // a count of 2 and p1 as the first row.
  Json query = {{"filter", {{"id", {{"$in", {"r2"}}}}}}};
  auto count = client_->QueryTableData(ctx_, project, "tbl", query, &rows);
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "p2");

  Json log = {{"message", "指令执行成功"}, {"serialNo", "s-1"}};
  Json created;
  // The entry goes in through one pointer and the reply comes back through the other; the "id" was
  // not part of the entry, so it shows that the reply was decoded.
  ASSERT_TRUE(client_->CreateLog(ctx_, project, &log, &created).has_value());
  EXPECT_TRUE(created.contains("id"));

  // The flow and the element are passed as JSON text, the variables as a Json value.
  auto run = client_->Run(ctx_, project, R"([{"id":"n1"}])", R"({"id":"f1"})",
                          Json{{"#project", project}});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_FALSE(run->job().empty());

  auto tokens = sim_->CallsOf("/spm.UserService/GetToken");
  // Four different methods were called, and one token served them all.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["request"]["ak"], simtest::kAK);
  // The four methods belong to different services, yet each must carry the same project header and
  // a token issued by the simulator.
  for (const char* m : {"/core.TableSchemaService/Get", "/core.TableDataService/Query",
                        "/core.LogService/Create", "/engine.EngineService/Run"}) {
    auto calls = sim_->CallsOf(m);
    ASSERT_EQ(calls.size(), 1u) << m;
    EXPECT_EQ(calls[0]["project"], project) << m;
    EXPECT_TRUE(calls[0]["authorization"].get<std::string>().starts_with("tok-")) << m;
  }
  EXPECT_EQ(sim_->CallsOf("/core.TableDataService/Query")[0]["request"]["query"], query);
  EXPECT_EQ(sim_->CallsOf("/core.LogService/Create")[0]["request"]["data"], log);
  auto runs = sim_->CallsOf("/engine.EngineService/Run");
  EXPECT_EQ(runs[0]["request"]["projectId"], project);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(runs[0]["request"]["variables"], (Json{{"#project", project}}));
  // The element went in as text and arrives as a JSON object.
  EXPECT_EQ(runs[0]["request"]["element"], (Json{{"id", "f1"}}));
}

// Run passes an empty project on as it is, in the header as well as in the request body, while
// GetUser replaces it with "default".
TEST_F(ClientTest, EmptyProjectIsSentAsDefaultExceptByRun) {
  ASSERT_TRUE(client_->GetUser(ctx_, "", "u1").has_value());
  ASSERT_TRUE(client_->Run(ctx_, "", "[]", "{}", Json::object()).has_value());
  EXPECT_EQ(sim_->CallsOf("/core.UserService/Get")[0]["project"], "default");
  auto run = sim_->CallsOf("/engine.EngineService/Run")[0];
  EXPECT_EQ(run["project"], "");
  EXPECT_EQ(run["request"]["projectId"], "");
}

TEST_F(ClientTest, FlowMethodsAndFacade) {
  const std::string project = "p-" + tag_;
  // The facade wraps the same client and takes the table's name as an argument: "flow" leads to
  // the flow methods, and an unknown name is an error.
  DataAquisitionClient facade(client_);
  Json flows;
  auto n = facade.Query(ctx_, "flow", project, Json{{"filter", {{"type", "指令事件"}}}}, &flows);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(facade.Update(ctx_, "flow", project, "f1", Json{{"invalid", true}}).has_value());
  Json flow;
  // Read back from the platform rather than trusting the update's status: the fixture's flow has
  // no "invalid" field, so the value seen here must come from the update.
  ASSERT_TRUE(facade.Get(ctx_, "flow", project, "f1", &flow).has_value());
  EXPECT_EQ(flow["invalid"], true);
  Json record;
  auto raw = facade.GetData(ctx_, project, "tbl", "r1", &record);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(record["name"], "p1");

  // The error text is layered: the facade's own prefix, then the reply's info as the message, then
  // its detail, which here is the id asked for.
  auto missing = facade.GetData(ctx_, project, "tbl", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "调用工作表记录详情grpc错误,message: 记录不存在, err: 响应不成功, nope");
  auto unknown = facade.Query(ctx_, "nosuch", project, Json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "未知的表: nosuch");
}

// Checks that fail before anything is sent.
TEST_F(ClientTest, InputChecksSendNothing) {
  const std::string p = "p-" + tag_;
  // A null pointer with a type, so that the calls below receive a Json pointer to nothing rather
  // than a bare nullptr.
  Json* none = nullptr;
  // nlohmann's dump() writes NaN as null instead of failing, so the refusals expected below depend
  // on the value being checked as well as serialised.
  Json unsupported = {{"level", std::nan("")}};  // JSON cannot hold NaN
  struct Case {
    const char* name;
    errors::Status st;
    const char* want;
  };
  // Reduces results of different value types to a plain Status, so they fit in one table; a
  // success becomes the empty, successful Status.
  auto status = [](auto r) -> errors::Status {
    if (r.has_value()) return {};
    return errors::Fail(r.error());
  };
  // The calls run while this table is being built, in the order written; the loop below just
  // examines their outcomes.
  const Case cases[] = {
      {"GetTableSchema", status(client_->GetTableSchema(ctx_, p, "")), "id为空"},
      {"Devices", client_->QueryTableSchemaDeviceByDriverAndGroup(ctx_, p, "d", ""),
       "groupId is empty"},
      {"GetTableData table", status(client_->GetTableData(ctx_, p, "", "r1")), "表为空"},
      {"GetTableData id", status(client_->GetTableData(ctx_, p, "tbl", "")), "id为空"},
      {"QueryTableData", status(client_->QueryTableData(ctx_, p, "", Json::object())), "表为空"},
      {"QueryByTableId", status(client_->QueryTableDataByTableId(ctx_, p, "", Json::object())),
       "记录id为空"},
      {"Update table", client_->UpdateTableData(ctx_, p, "", "r1", Json::object()), "表为空"},
      {"Update missing", client_->UpdateTableData(ctx_, p, "tbl", "r1", none), "更新数据为空"},
      {"Update id", client_->UpdateTableData(ctx_, p, "tbl", "", Json::object()), "id为空"},
      {"Update marshal", client_->UpdateTableData(ctx_, p, "tbl", "r1", unsupported),
       "marshal 更新数据为空"},
      {"GetUser", status(client_->GetUser(ctx_, p, "")), "id为空"},
      {"CreateLog missing", client_->CreateLog(ctx_, p, none), "插入数据为空"},
      {"CreateLog marshal", client_->CreateLog(ctx_, p, &unsupported), "marshal 插入数据为空"},
      {"UpdateFlow", client_->UpdateFlow(ctx_, p, "", Json::object()), "id为空"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.name;
    EXPECT_EQ(c.st.error().Text(), c.want) << c.name;
  }
  // The text after the prefix describes the serialisation error in detail, so the prefix alone is
  // compared.
  auto q = client_->QueryUser(ctx_, p, unsupported);
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().Text().starts_with("序列化查询参数为空, ")) << q.error().Text();
  auto r = client_->Run(ctx_, p, "[]", "{}", unsupported);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("序列化变量错误,")) << r.error().Text();
  // Covers calls of every method, the token fetch included: a refused input must not cost even a
  // fetch.
  EXPECT_TRUE(sim_->Calls().empty());
}

// Failed replies, undecodable results and transport failures, as configured in the simulator.
TEST(ClientFailureTest, ReplyAndTransportFailures) {
  std::string tag = simtest::UniqueTag();
  // An entry with an "id" applies to a request for that id, which lets one method fail in two ways
  // here; the others name just a method. An entry can script a refused reply (status false), a
  // result text, or a gRPC status code.
  Json failures = Json::array({
      {{"method", "/core.TableSchemaService/Get"}, {"id", "x"}, {"status", false},
       {"info", "工作表不可用"}, {"detail", "维护中"}},
      {{"method", "/core.TableSchemaService/Get"}, {"id", "noinfo"}, {"status", false},
       {"info", ""}, {"detail", "维护中"}},
      {{"method", "/core.UserService/Get"}, {"result", "not json"}},
      {{"method", "/core.LogService/Create"}, {"grpcCode", 14}, {"grpcMessage", "down"}},
      {{"method", "/engine.EngineService/Run"}, {"grpcCode", 13}, {"grpcMessage", "boom"}},
  });
  simtest::PlatformSim sim(simtest::Fixture({{"failures", failures}}), tag);
  ASSERT_TRUE(sim.ready());
  auto etcd = simtest::Etcd();
  auto made = NewClient(etcd, simtest::ApiConfig(tag));
  ASSERT_TRUE(made.has_value());
  auto& client = *made->first;
  base::Context ctx;

  auto st = client.GetTableSchema(ctx, "p", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "message: 工作表不可用, err: 响应不成功, 维护中");
  // With an empty info the "message: ..., err:" part is left out and the detail stands alone.
  st = client.GetTableSchema(ctx, "p", "noinfo");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "响应不成功, 维护中");

  Json user;
  // The reply itself succeeds, and the failure comes from decoding "not json" as the result.
  auto u = client.GetUser(ctx, "p", "u1", &user);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Text().starts_with("解析请求结果错误, ")) << u.error().Text();

  Json log = {{"message", "m"}};
  auto l = client.CreateLog(ctx, "p", &log);
  ASSERT_FALSE(l.has_value());
  // gRPC code 14 is Unavailable, and 13, used for Run below, is Internal. Each method puts its own
  // words in front of the same status text.
  EXPECT_EQ(l.error().Text(), "请求错误, rpc error: code = Unavailable desc = down");

  auto r = client.Run(ctx, "p", "[]", "{}", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "流程执行错误,rpc error: code = Internal desc = boom");
  // Cleanup comes before Close, as in ClientTest::TearDown, because the client was made with this
  // connection.
  made->second();
  (void)etcd->Close();
}

// Results are outside documents: nested past the limit they fail to decode (whatever the
// target), at the limit they decode; the client goes on serving either way.
TEST(ClientFailureTest, ResultsNestedPastTheLimitFailToDecode) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string tag = simtest::UniqueTag();
  // 129 and 128 lie on either side of the limit, and 100000 is far enough past it to strain a
  // recursive parser's stack.
  Json failures = Json::array({
      {{"method", "/core.UserService/Get"}, {"id", "deep"}, {"result", nested(100000)}},
      {{"method", "/core.UserService/Get"}, {"id", "over"}, {"result", nested(129)}},
      {{"method", "/core.UserService/Get"}, {"id", "at"}, {"result", nested(128)}},
  });
  simtest::PlatformSim sim(
      simtest::Fixture({{"failures", failures}, {"users", {{{"id", "u1"}, {"name", "a"}}}}}), tag);
  ASSERT_TRUE(sim.ready());
  auto etcd = simtest::Etcd();
  auto made = NewClient(etcd, simtest::ApiConfig(tag));
  ASSERT_TRUE(made.has_value());
  auto& client = *made->first;
  base::Context ctx;

  const std::string refused = "解析请求结果错误, JSON nesting deeper than 128 levels";
  for (const char* id : {"deep", "over"}) {
    SCOPED_TRACE(id);
    // Two kinds of target, a free-form Json and a typed vector, must give the same error, so the
    // limit cannot depend on what the result is decoded into.
    Json any;
    auto r = client.GetUser(ctx, "p", id, &any);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), refused);
    std::vector<Json> typed;
    r = client.GetUser(ctx, "p", id, &typed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), refused);
  }
  Json at;
  auto r = client.GetUser(ctx, "p", "at", &at);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(at, Json::parse(nested(128)));
  Json user;
  // An ordinary lookup on the same client after four refusals shows that they did no lasting harm
  // to it.
  ASSERT_TRUE(client.GetUser(ctx, "p", "u1", &user).has_value());
  EXPECT_EQ(user["name"], "a");
  made->second();
  (void)etcd->Close();
}

// A slow platform is cut off by the per-call timeout, and by the caller's deadline when that
// is shorter.
TEST(ClientFailureTest, TimeoutAndDeadline) {
  std::string tag = simtest::UniqueTag();
  // The reply is held back for five seconds, well beyond both one-second limits used below.
  Json failures = Json::array({{{"method", "/core.UserService/Get"}, {"delayMs", 5000}}});
  simtest::PlatformSim sim(simtest::Fixture({{"failures", failures},
                                             {"users", {{{"id", "u1"}}}}}),
                           tag);
  ASSERT_TRUE(sim.ready());
  auto etcd = simtest::Etcd();
  auto made = NewClient(etcd, simtest::ApiConfig(tag, /*timeout=*/1));
  ASSERT_TRUE(made.has_value());
  auto& client = *made->first;

  // A steady clock, so that an adjustment of the system time cannot distort the measured span.
  auto started = std::chrono::steady_clock::now();
  auto r = client.GetUser(base::Context(), "p", "u1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("请求错误, rpc error: code = DeadlineExceeded"))
      << r.error().Text();
  // Four seconds lies between the limit of one and the delay of five: a slow machine has room, but
  // a call that waited for the reply would fail.
  EXPECT_LT(took, std::chrono::seconds(4));

  // A second client on the same connection and tag, configured without the one-second timeout, so
  // that the deadline in the caller's context is what ends the call.
  auto made_long = NewClient(etcd, simtest::ApiConfig(tag, /*timeout=*/0));
  ASSERT_TRUE(made_long.has_value());
  started = std::chrono::steady_clock::now();
  r = made_long->first->GetUser(base::Context().WithTimeout(std::chrono::seconds(1)), "p", "u1");
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().find("DeadlineExceeded") != std::string::npos)
      << r.error().Text();
  EXPECT_LT(took, std::chrono::seconds(4));
  // Both clients use the one etcd connection, so both are cleaned up before it is closed.
  made->second();
  made_long->second();
  (void)etcd->Close();
}

}  // namespace
}  // namespace apiclient
