// The driver link with real driver-sim processes: against the service binary (registration of
// the six streams, health checks, refusal, removal when the sim stops), and against a link server
// built from the service's own parts in this process, where the Driver's six remote calls and
// the registry can be driven and inspected directly.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/driver.grpc.pb.h"
#include "errors/response_error.h"
#include "internal/router/router.h"
#include "service/app/grpc_server.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::Process;

std::string Unique(const char* base) {
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// A driver-sim connected to 127.0.0.1:`port` as driver type "modbus" of `project`.
std::unique_ptr<Process> StartSim(int port, const std::string& project,
                                  const std::string& service_id, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--target",      "127.0.0.1:" + std::to_string(port),
                                   "--project",     project,
                                   "--driver-id",   "modbus",
                                   "--driver-name", "Modbus 驱动",
                                   "--service-id",  service_id};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(testsupport::BinaryPath("tools/driver-sim/driver-sim"), args);
}

// Stops a sim the way an operator would and checks that it ended cleanly.
void StopSim(Process& sim) {
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(10s), std::optional<int>(0)) << sim.Output();
}

driver::HealthCheckResponse Health(int port, const std::string& service_id) {
  auto stub = driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  driver::HealthCheckRequest req;
  req.set_service(service_id);
  driver::HealthCheckResponse res;
  auto status = stub->HealthCheck(&ctx, req, &res);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return res;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(DriverLinkE2ETest, SimRegistersIsServingAndLeavesWhenStopped) {
  ServiceConfig cfg;
  cfg.server_name = Unique("driver-link");
  cfg.http_port = testsupport::FreePort();
  cfg.grpc_port = testsupport::FreePort();
  auto service = StartService(cfg);
  ASSERT_TRUE(service->Running()) << service->Output();

  const std::string id = Unique("sim");
  auto sim = StartSim(cfg.grpc_port, "e2e-project", id, {"--health-interval", "200"});
  ASSERT_TRUE(sim->WaitForOutput("ready " + id, 10s)) << sim->Output() << service->Output();
  ASSERT_TRUE(sim->WaitForOutput("health " + id + " SERVING []", 10s)) << sim->Output();
  // Six streams, one identity: every stream registered under the same service id.
  const std::string meta =
      "{ProjectId:e2e-project DriverId:modbus DriverName:Modbus 驱动 ServiceId:" + id + "}";
  for (const char* kind : {"schema", "start", "run", "writeTag", "batchRun", "debug"}) {
    EXPECT_THAT(service->Output(), HasSubstr(std::string(kind) + " stream连接信息: " + meta));
  }
  auto serving = Health(cfg.grpc_port, id);
  EXPECT_EQ(serving.status(), driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(serving.errors_size(), 0);

  // A sim whose identity does not decode is refused on every stream and never registered.
  const std::string bad = Unique("bad");
  auto refused = StartSim(
      cfg.grpc_port, "e2e-project", bad,
      {"--streams", "run", "--health-interval", "0", "--metadata", "projectid=abc", "--metadata",
       "driverid=6d", "--metadata", "drivername=6d", "--metadata", "serviceid=6d"});
  EXPECT_TRUE(refused->WaitForOutput(
      "ended " + bad + " run UNAVAILABLE 项目id,encoding/hex: odd length hex string", 10s))
      << refused->Output();
  StopSim(*refused);

  StopSim(*sim);
  EXPECT_TRUE(service->WaitForOutput("缓存流", 10s)) << service->Output();
  EXPECT_THAT(service->Output(), HasSubstr(" " + id + " 缓存流"));
  driver::HealthCheckResponse gone;
  EXPECT_TRUE(Eventually([&] {
    gone = Health(cfg.grpc_port, id);
    return gone.status() == driver::HealthCheckResponse::SERVICE_UNKNOWN;
  }));
  ASSERT_EQ(gone.errors_size(), 1);
  EXPECT_EQ(gone.errors(0).code(), driver::Error::Health);
  EXPECT_EQ(gone.errors(0).message(), "未找到运行的驱动服务");
  EXPECT_TRUE(service->Running());
}

// The Driver's remote calls to a real driver-sim, over a link server assembled like the
// service's (GrpcRouter with DriverProvider over a Driver, behind the unary chain).
class SimLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_shared<bll::Driver>();
    auto router = std::make_shared<router::GrpcRouter>(provider::ProviderDeps{driver_});
    auto chain = std::make_shared<grpcmw::UnaryChain>();
    chain->Use(grpcmw::Recovery());
    server_ = std::make_unique<app::GrpcServer>(
        app::GrpcServerOptions{"127.0.0.1", 0, 0},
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
  static util::Context Ctx(std::chrono::milliseconds bound = 5s) {
    return util::Context::Background().WithTimeout(bound);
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

  auto schema = driver_->GrpcSchema(Ctx(), project, "modbus");
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  EXPECT_EQ(*schema, "schema text");
  auto start = driver_->GrpcStart(Ctx(), "s1", R"({"tables":[]})");
  EXPECT_TRUE(start.has_value()) << start.error().Text();
  EXPECT_TRUE(sim->WaitForOutput(R"(request s1 start)", 5s));
  EXPECT_THAT(sim->Output(), HasSubstr(R"("payload":{"tables":[]})"));

  // What the sim received comes back as the answer's result.
  auto run = driver_->GrpcRun(Ctx(), "s1", "table", "rec", "serial", R"({"cmd":"on"})");
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ((*run)["stream"], "run");
  EXPECT_EQ((*run)["request"].get<std::string>().size(), 36u);
  EXPECT_EQ((*run)["tableId"], "table");
  EXPECT_EQ((*run)["ids"], json::array({"rec"}));
  EXPECT_EQ((*run)["serialNo"], "serial");
  EXPECT_EQ((*run)["payload"], json::parse(R"({"cmd":"on"})"));

  auto tag = driver_->GrpcWriteTag(Ctx(), "s1", "table", "rec", "serial2", R"({"tag":1})");
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_EQ((*tag)["stream"], "writeTag");
  EXPECT_EQ((*tag)["serialNo"], "serial2");
  auto batch = driver_->GrpcBatchRun(Ctx(), "s1", "table", {"a", "b"}, "serial3", "{}");
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  EXPECT_EQ((*batch)["stream"], "batchRun");
  EXPECT_EQ((*batch)["ids"], json::array({"a", "b"}));
  auto debug = driver_->GrpcDebug(Ctx(), "s1", "not json");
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
    auto run = driver_->GrpcRun(Ctx(wait), id, "t", "r", "n", "{}");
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
    auto schema = driver_->GrpcSchema(Ctx(wait), project, "modbus");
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
  auto closed = driver_->GrpcRun(util::Context::Background(), "closes", "t", "r", "n", "{}");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Response()->Code, 130010027);
  EXPECT_EQ(closed.error().Text(), "driver stream closed before answering");
  EXPECT_TRUE(Eventually([&] { return !Registered("closes"); }));
  StopSim(*closing);

  auto dying = Sim(project, "dies", {"--on", "all=none"});
  auto waiting = std::async(std::launch::async, [&] {
    return driver_->GrpcBatchRun(util::Context::Background(), "dies", "t", {"a"}, "n", "{}");
  });
  ASSERT_TRUE(dying->WaitForOutput("request dies batchRun", 5s)) << dying->Output();
  dying->Signal(SIGKILL);
  auto died = waiting.get();
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().Response()->Code, 130010027) << died.error().Text();
  EXPECT_TRUE(Eventually([&] { return !Registered("dies"); }));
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
      return driver_->GrpcRun(Ctx(), "node-" + std::to_string(i), "t", "r", "n",
                              json{{"node", i}}.dump());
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
