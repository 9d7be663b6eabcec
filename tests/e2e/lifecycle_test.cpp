// The service process: command line, start-up, registration, signals and start-up failures.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/etcd/client.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string UniqueName(const char* base) {
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::shared_ptr<etcd::Client> Etcd() {
  auto client = etcd::Client::New({{testsupport::EtcdEndpoint()}, 5, "", ""});
  EXPECT_TRUE(client.has_value());
  return *client;
}

std::vector<etcd::KeyValue> Registered(const std::string& name) {
  auto kvs = Etcd()->GetPrefix(util::Context::Background().WithTimeout(5s), "/microservices/" + name + "/");
  EXPECT_TRUE(kvs.has_value());
  return kvs.value_or(std::vector<etcd::KeyValue>{});
}

// The standard health service, called without its generated stub: an empty request, and the
// answer's field 1 (status) read from the raw bytes.
int GrpcHealthStatus(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::Status status;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = s;
                   done = true;
                   cv.notify_all();
                 });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (!status.ok()) return -1;
  grpc::Slice slice;
  if (!response.DumpToSingleSlice(&slice).ok() || slice.size() < 2) return 0;
  return slice.begin()[0] == 0x08 ? slice.begin()[1] : -2;
}

TEST(LifecycleTest, StartsRegistersAnswersAndStopsOnSigterm) {
  ServiceConfig cfg{UniqueName("driver-e2e"), testsupport::FreePort(), testsupport::FreePort()};
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->WaitForOutput("服务启动，运行模式：debug，版本号：v4.0.4，进程号：" +
                                      std::to_string(proc->pid()), 10s))
      << proc->Output();

  auto res = testsupport::HttpRequest("GET", fmt::format("http://127.0.0.1:{}/driver/none", cfg.http_port));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("code", 0), 100030003) << res.body;
  EXPECT_EQ(GrpcHealthStatus(cfg.grpc_port), 1);  // SERVING

  std::vector<etcd::KeyValue> keys;
  for (int i = 0; i < 100 && keys.empty(); ++i, std::this_thread::sleep_for(100ms)) keys = Registered(cfg.server_name);
  ASSERT_EQ(keys.size(), 1u) << proc->Output();
  auto record = nlohmann::json::parse(keys[0].value);
  EXPECT_EQ(record["name"], cfg.server_name);
  EXPECT_THAT(record["endpoints"].get<std::vector<std::string>>(),
              testing::ElementsAre(fmt::format("http://127.0.0.1:{}", cfg.http_port),
                                   fmt::format("grpc://127.0.0.1:{}", cfg.grpc_port)));

  proc->Signal(SIGHUP);
  ASSERT_TRUE(proc->WaitForOutput("接收到信号[hangup]", 5s)) << proc->Output();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(proc->Running());

  proc->Signal(SIGTERM);
  auto status = proc->Wait(15s);
  ASSERT_TRUE(status.has_value()) << proc->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(proc->Output(), testing::HasSubstr("接收到信号[terminated]"));
  EXPECT_THAT(proc->Output(), testing::HasSubstr("服务退出"));
  EXPECT_TRUE(Registered(cfg.server_name).empty());
}

TEST(LifecycleTest, CommandLineShowsHelpAndVersion) {
  Process help(testsupport::BinaryPath("cmd/driver/driver"), {"--help"});
  ASSERT_EQ(help.Wait(10s), std::optional<int>(0));
  EXPECT_THAT(help.Output(), testing::HasSubstr("Qelvar平台驱动管理服务"));
  EXPECT_THAT(help.Output(), testing::HasSubstr("-c,--conf"));
  EXPECT_THAT(help.Output(), testing::HasSubstr("./configs/config.yaml"));

  Process version(testsupport::BinaryPath("cmd/driver/driver"), {"--version"});
  ASSERT_EQ(version.Wait(10s), std::optional<int>(0));
  EXPECT_THAT(version.Output(), testing::HasSubstr("v4.0.4"));
}

TEST(LifecycleTest, ReadsTheDefaultConfigurationPathWithoutFlag) {
  // Run in an empty directory: the default path ./configs/config.yaml does not exist there.
  Process proc(testsupport::BinaryPath("cmd/driver/driver"), {}, {}, testsupport::TempDir());
  ASSERT_EQ(proc.Wait(10s), std::optional<int>(1));
  EXPECT_THAT(proc.Output(), testing::HasSubstr("config local load err, "));
  EXPECT_THAT(proc.Output(), testing::HasSubstr("configs/config.yaml"));
}

TEST(LifecycleTest, StartFailuresEndTheProcessWithTheirTexts) {
  struct Case {
    const char* name;
    std::string redis;
    std::string run_mode;
    std::string want;
  } cases[] = {
      {"unreachable-redis", "127.0.0.1:1", "debug", "Redis客户端Ping错误: "},
      {"unknown-run-mode", "", "fast", "unknown run mode: fast"},
  };
  for (const auto& c : cases) {
    ServiceConfig cfg{UniqueName(c.name), testsupport::FreePort(), testsupport::FreePort(), "", c.redis, c.run_mode};
    Process proc(testsupport::BinaryPath("cmd/driver/driver"), {"-c", WriteConfig(cfg)});
    // Start-up errors are printed and logged by main, which then ends normally.
    EXPECT_EQ(proc.Wait(30s), std::optional<int>(0)) << c.name << proc.Output();
    EXPECT_THAT(proc.Output(), testing::HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace e2e
