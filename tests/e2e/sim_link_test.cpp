// The Driver's six remote calls to real driver-sim processes, over a link server built from the
// service's own parts in this process (GrpcRouter with DriverProvider over a Driver, behind the
// unary chain), where the calls, answers nested too deep and the registry's bound on services
// can be driven and inspected directly.
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "errors/response_error.h"
#include "internal/router/router.h"
#include "service/app/grpc_server.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using simproc::Eventually;
using simproc::StartSim;
using simproc::StopSim;
using simproc::Unique;
using ::testing::HasSubstr;
using testsupport::Process;

// The Driver's remote calls to a real driver-sim, over a link server assembled like the
// service's (GrpcRouter with DriverProvider over a Driver, behind the unary chain).
class SimLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }
  // (Re)builds the link server over a Driver with `settings`.
  void Build(bll::DriverSettings settings) {
    if (server_) server_->Stop(std::chrono::seconds(0));
    driver_ = std::make_shared<bll::Driver>(settings);
    provider::ProviderDeps deps;
    deps.DriverBll = driver_;
    auto router = std::make_shared<router::GrpcRouter>(deps);
    auto chain = std::make_shared<grpcmw::UnaryChain>();
    chain->Use(grpcmw::Recovery());
    app::GrpcServerOptions options;
    options.host = "127.0.0.1";
    server_ = std::make_unique<app::GrpcServer>(
        options,
        [router, chain](grpc::ServerBuilder& builder) { router->Register(builder, chain); });
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  void TearDown() override { server_->Stop(std::chrono::seconds(0)); }

  // A connected sim of project `project` answering as `extra` says.
  std::unique_ptr<Process> Sim(const std::string& project, const std::string& id,
                               std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--health-interval", "0"});
    auto sim = StartSim(server_->Port(), project, id, extra);
    EXPECT_TRUE(sim->WaitForOutput("ready " + id, 10s)) << sim->Output();
    return sim;
  }
  bool Registered(const std::string& id) {
    return driver_->Service().GetServiceById(id).has_value();
  }
  static base::Context Ctx(std::chrono::milliseconds bound = 5s) {
    return base::Context::Background().WithTimeout(bound);
  }

  std::shared_ptr<bll::Driver> driver_;
  std::unique_ptr<app::GrpcServer> server_;
};

TEST_F(SimLinkTest, EachRemoteCallReachesTheSimAndReturnsItsAnswer) {
  const std::string project = Unique("p");
  auto sim = Sim(project, "s1",
                 {"--on", "all=request", "--on", R"(schema=result:"schema text")", "--on",
                  "start=result:null"});
  auto services = driver_->Service().ServiceMap();
  ASSERT_EQ(services.size(), 1u);  // six streams, one entry
  const auto& entry = *services["s1"];
  EXPECT_TRUE(entry.GetSchemaStreamServer() && entry.GetStartStreamServer() &&
              entry.GetRunStreamServer() && entry.GetWriteTagStreamServer() &&
              entry.GetBatchRunStreamServer() && entry.GetDebugStreamServer());
  auto drivers = driver_->Service().Drivers(project);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].name, "Modbus 驱动");

  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(Ctx(), {project, "modbus"},
                                                                        driver::SchemaRequest());
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  EXPECT_EQ(*schema, "schema text");
  auto start = driver_->Link().CallAndWait<model::StreamKind::kStart>(
      Ctx(), "s1", bll::StartMessage(R"({"tables":[]})"));
  EXPECT_TRUE(start.has_value()) << start.error().Text();
  EXPECT_TRUE(sim->WaitForOutput(R"(request s1 start)", 5s));
  EXPECT_THAT(sim->Output(), HasSubstr(R"("payload":{"tables":[]})"));

  // What the sim received comes back as the answer's result.
  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(), "s1", bll::RunMessage("table", "rec", "serial", R"({"cmd":"on"})"));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ((*run)["stream"], "run");
  EXPECT_EQ((*run)["request"].get<std::string>().size(), 36u);
  EXPECT_EQ((*run)["tableId"], "table");
  EXPECT_EQ((*run)["ids"], json::array({"rec"}));
  EXPECT_EQ((*run)["serialNo"], "serial");
  EXPECT_EQ((*run)["payload"], json::parse(R"({"cmd":"on"})"));

  auto tag = driver_->Link().CallAndWait<model::StreamKind::kWriteTag>(
      Ctx(), "s1", bll::RunMessage("table", "rec", "serial2", R"({"tag":1})"));
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_EQ((*tag)["stream"], "writeTag");
  EXPECT_EQ((*tag)["serialNo"], "serial2");
  auto batch = driver_->Link().CallAndWait<model::StreamKind::kBatchRun>(
      Ctx(), "s1", bll::BatchRunMessage("table", {"a", "b"}, "serial3", "{}"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  EXPECT_EQ((*batch)["stream"], "batchRun");
  EXPECT_EQ((*batch)["ids"], json::array({"a", "b"}));
  auto debug = driver_->Link().CallAndWait<model::StreamKind::kDebug>(
      Ctx(), "s1", bll::DebugMessage("not json"));
  ASSERT_TRUE(debug.has_value()) << debug.error().Text();
  EXPECT_EQ((*debug)["stream"], "debug");
  EXPECT_EQ((*debug)["payload"], "not json");

  StopSim(*sim);
  EXPECT_TRUE(Eventually([&] { return driver_->Service().ServiceMap().empty(); }));
}

// How each answer behaviour of the sim comes back from a run and from a schema request.
TEST_F(SimLinkTest, SimAnswersBecomeTheirResultsOrErrors) {
  struct Case {
    std::string action;
    int64_t run_code;  // 0: success
    std::string run_text;
    std::string schema_text;  // "" with run_code 130010029: the decoder's text follows a prefix
  };
  const Case cases[] = {
      {"error:500:设备离线", 130010030, "设备离线", "设备离线"},
      {"raw:garbage \xff bytes", 130010029, "", ""},
      {"none", 130010028, "发送grpc请求响应超时", "请求超时"},
      {R"(result:{"a":1})", 0, R"({"a":1})", "返回数据格式非字符串"},
  };
  for (const auto& c : cases) {
    const std::string project = Unique("p"), id = Unique("s");
    auto sim = Sim(project, id, {"--on", "all=" + c.action, "--quiet"});
    // Only the driver that never answers needs a short deadline; the others answer at once, and a
    // generous deadline keeps a busy machine from turning their answers into timeouts.
    const auto wait = c.action == std::string("none") ? 300ms : 10000ms;
    auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(wait), id, bll::RunMessage("t", "r", "n", "{}"));
    if (c.run_code == 0) {
      ASSERT_TRUE(run.has_value()) << c.action << ": " << run.error().Text();
      EXPECT_EQ(run->dump(), c.run_text);
    } else {
      ASSERT_FALSE(run.has_value()) << c.action;
      ASSERT_NE(run.error().Response(), nullptr) << c.action;
      EXPECT_EQ(run.error().Response()->Code, c.run_code) << c.action;
      if (!c.run_text.empty()) {
        EXPECT_EQ(run.error().Text(), c.run_text) << c.action;
      }
    }
    auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(
        Ctx(wait), {project, "modbus"}, driver::SchemaRequest());
    ASSERT_FALSE(schema.has_value()) << c.action;
    if (c.schema_text.empty()) {
      EXPECT_THAT(schema.error().Text(), ::testing::StartsWith("序列化返回值错误, ")) << c.action;
    } else {
      EXPECT_EQ(schema.error().Text(), c.schema_text) << c.action;
    }
    StopSim(*sim);
  }
  EXPECT_TRUE(Eventually([&] { return driver_->Service().ServiceMap().empty(); }));
}

// A request waiting without any deadline ends when the driver goes away: by closing the stream
// it was sent on, or by dying. The 130010027 code (not the 130010028 of the answer-wait bound)
// shows that the stream's end, not a timer, ended the wait.
TEST_F(SimLinkTest, WaitWithoutDeadlineEndsWhenTheSimClosesOrDies) {
  const std::string project = Unique("p");
  auto closing = Sim(project, "closes", {"--on", "run=close"});
  auto closed = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      base::Context::Background(), "closes", bll::RunMessage("t", "r", "n", "{}"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Response()->Code, 130010027);
  EXPECT_EQ(closed.error().Text(), "driver stream closed before answering");
  EXPECT_TRUE(Eventually([&] { return !Registered("closes"); }));
  StopSim(*closing);

  auto dying = Sim(project, "dies", {"--on", "all=none"});
  auto waiting = std::async(std::launch::async, [&] {
    return driver_->Link().CallAndWait<model::StreamKind::kBatchRun>(
        base::Context::Background(), "dies", bll::BatchRunMessage("t", {"a"}, "n", "{}"));
  });
  ASSERT_TRUE(dying->WaitForOutput("request dies batchRun", 5s)) << dying->Output();
  dying->Signal(SIGKILL);
  auto died = waiting.get();
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().Response()->Code, 130010027) << died.error().Text();
  EXPECT_TRUE(Eventually([&] { return !Registered("dies"); }));
}

// A driver answering with a document nested 100,000 deep (about 200 KB): the call fails as not
// decodable, and the link, the process and the other calls carry on.
TEST_F(SimLinkTest, AnswerNestedTooDeepIsRefusedAndTheLinkKeepsServing) {
  const std::string file = testsupport::TempDir() + "/deep.json";
  {
    std::ofstream out(file);
    out << R"({"code":200,"result":)" << std::string(100000, '[') << std::string(100000, ']')
        << "}";
  }
  const std::string project = Unique("p");
  auto sim = Sim(project, "deep",
                 {"--on", "run=raw-file:" + file, "--on", "schema=raw-file:" + file, "--on",
                  "debug=echo", "--quiet"});
  const std::string too_deep =
      "JSON nesting deeper than " + std::to_string(base::JSONMaxDepth()) + " levels";
  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(10s), "deep", bll::RunMessage("t", "r", "n", "{}"));
  ASSERT_FALSE(run.has_value());
  ASSERT_NE(run.error().Response(), nullptr) << run.error().Text();
  EXPECT_EQ(run.error().Response()->Code, 130010029);
  EXPECT_EQ(run.error().Text(), too_deep);
  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(
      Ctx(10s), {project, "modbus"}, driver::SchemaRequest());
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().Text(), "序列化返回值错误, " + too_deep);

  auto debug = driver_->Link().CallAndWait<model::StreamKind::kDebug>(
      Ctx(10s), "deep", bll::DebugMessage(R"({"still":"serving"})"));
  ASSERT_TRUE(debug.has_value()) << debug.error().Text();
  EXPECT_EQ(*debug, json::parse(R"({"still":"serving"})"));
  EXPECT_TRUE(Registered("deep"));
  StopSim(*sim);
}

// Service ids past the registry's bound are refused stream by stream with RESOURCE_EXHAUSTED;
// the services already registered keep working.
TEST_F(SimLinkTest, ServicesPastTheRegistryBoundAreRefused) {
  Build({.MaxServices = 2});
  const std::string project = Unique("p");
  auto sim = StartSim(server_->Port(), project, "node-{}",
                      {"--count", "3", "--streams", "run,debug", "--on", "all=echo",
                       "--health-interval", "0", "--quiet"});
  const std::string refusal = "RESOURCE_EXHAUSTED too many driver services connected (limit 2)";
  ASSERT_TRUE(sim->WaitForOutput(refusal, 10s)) << sim->Output();
  auto ready = [&] {
    std::vector<std::string> ids;
    for (const char* id : {"node-0", "node-1", "node-2"}) {
      if (sim->Output().find(std::string("ready ") + id) != std::string::npos) ids.push_back(id);
    }
    return ids;
  };
  ASSERT_TRUE(Eventually([&] { return ready().size() == 2; })) << sim->Output();
  EXPECT_EQ(driver_->Service().ServiceMap().size(), 2u);
  for (const auto& id : ready()) {
    auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), id, bll::RunMessage("t", "r", "n", R"({"to":")" + id + R"("})"));
    ASSERT_TRUE(run.has_value()) << id << ": " << run.error().Text();
    EXPECT_EQ((*run)["to"], id);
  }
  StopSim(*sim);
  EXPECT_TRUE(Eventually([&] { return driver_->Service().ServiceMap().empty(); }));
}

// One sim process runs many identities, each its own registry entry, answering concurrently.
TEST_F(SimLinkTest, OneSimRunsManyIdentities) {
  const std::string project = Unique("p");
  auto sim = StartSim(server_->Port(), project, "node-{}",
                      {"--count", "3", "--on", "all=echo", "--delay", "run=100", "--quiet",
                       "--health-interval", "0"});
  for (const char* id : {"node-0", "node-1", "node-2"}) {
    ASSERT_TRUE(sim->WaitForOutput(std::string("ready ") + id, 10s)) << sim->Output();
  }
  EXPECT_EQ(driver_->Service().Drivers(project).size(), 3u);
  std::vector<std::future<errors::Result<json>>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return driver_->Link().CallAndWait<model::StreamKind::kRun>(
          Ctx(), "node-" + std::to_string(i),
          bll::RunMessage("t", "r", "n", json{{"node", i}}.dump()));
    }));
  }
  for (int i = 0; i < 3; ++i) {
    auto got = runs[i].get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, (json{{"node", i}}));
  }
  StopSim(*sim);
  EXPECT_TRUE(Eventually([&] { return driver_->Service().Drivers(project).empty(); }));
}

}  // namespace
}  // namespace e2e
