// The driver link between the service binary and real driver-sim processes: registration of the
// streams, health checks, refusal of an identity that does not decode and of a start stream
// without an instance record, removal when the sim stops, and a restarted process outliving the
// streams of its predecessor. The sims here run no stored instance, so they open every stream but
// the start stream (which the service admits only for a stored instance).
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using simproc::Eventually;
using simproc::StartSim;
using simproc::StopSim;
using simproc::Unique;
using ::testing::HasSubstr;

// Every stream but the start stream.
const std::vector<std::string> kNoStart = {"--streams", "schema,run,writeTag,batchRun,debug"};

std::vector<std::string> NoStart(std::vector<std::string> extra) {
  extra.insert(extra.begin(), kNoStart.begin(), kNoStart.end());
  return extra;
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

TEST(DriverLinkE2ETest, SimRegistersIsServingAndLeavesWhenStopped) {
  ServiceConfig cfg;
  cfg.server_name = Unique("driver-link");
  cfg.http_port = testsupport::FreePort();
  cfg.grpc_port = testsupport::FreePort();
  auto service = StartService(cfg);
  ASSERT_TRUE(service->Running()) << service->Output();

  const std::string id = Unique("sim");
  auto sim = StartSim(cfg.grpc_port, "e2e-project", id, NoStart({"--health-interval", "200"}));
  ASSERT_TRUE(sim->WaitForOutput("ready " + id, 10s)) << sim->Output() << service->Output();
  ASSERT_TRUE(sim->WaitForOutput("health " + id + " SERVING []", 10s)) << sim->Output();
  // Five streams, one identity: every stream registered under the same service id.
  const std::string meta =
      "{ProjectId:e2e-project DriverId:modbus DriverName:Modbus 驱动 ServiceId:" + id + "}";
  for (const char* kind : {"schema", "run", "writeTag", "batchRun", "debug"}) {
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

  // A start stream is refused while no instance record names its service id.
  const std::string stranger = Unique("stranger");
  auto no_instance = StartSim(cfg.grpc_port, "e2e-project", stranger,
                              {"--streams", "start", "--health-interval", "0"});
  EXPECT_TRUE(no_instance->WaitForOutput("ended " + stranger + " start UNKNOWN 查询实例错误,", 10s))
      << no_instance->Output() << service->Output();
  EXPECT_EQ(Health(cfg.grpc_port, stranger).status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  StopSim(*no_instance);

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

// A driver process that restarts opens its new streams while the service is still ending the old
// ones (here: a second process with the same service id, then the first one stops). The old
// streams' ends must leave the new registration in place.
TEST(DriverLinkE2ETest, ASecondProcessOfTheSameServiceSurvivesTheFirstOneStopping) {
  ServiceConfig cfg;
  cfg.server_name = Unique("driver-link");
  cfg.http_port = testsupport::FreePort();
  cfg.grpc_port = testsupport::FreePort();
  auto service = StartService(cfg);
  ASSERT_TRUE(service->Running()) << service->Output();

  const std::string id = Unique("sim");
  auto first = StartSim(cfg.grpc_port, "e2e-project", id, NoStart({"--health-interval", "0"}));
  ASSERT_TRUE(first->WaitForOutput("ready " + id, 10s)) << first->Output();
  auto second = StartSim(cfg.grpc_port, "e2e-project", id, NoStart({"--health-interval", "200"}));
  ASSERT_TRUE(second->WaitForOutput("ready " + id, 10s)) << second->Output();
  StopSim(*first);
  // The service has handled the end of all five old streams once it logged them.
  auto ends_logged = [&] {
    const std::string out = service->Output(), line = " " + id + " 缓存流";
    size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n >= 5;
  };
  ASSERT_TRUE(Eventually(ends_logged)) << service->Output();
  EXPECT_EQ(Health(cfg.grpc_port, id).status(), driver::HealthCheckResponse::SERVING);
  // The second process's own health checks still find it, and none of its streams ended.
  const size_t seen = second->Output().size();
  ASSERT_TRUE(Eventually([&] { return second->Output().size() > seen; }));
  EXPECT_TRUE(second->WaitForOutput("health " + id + " SERVING []", 5s));
  EXPECT_THAT(second->Output(), ::testing::Not(HasSubstr("SERVICE_UNKNOWN")));
  EXPECT_THAT(second->Output(), ::testing::Not(HasSubstr("ended " + id)));
  StopSim(*second);
}

}  // namespace
}  // namespace e2e
