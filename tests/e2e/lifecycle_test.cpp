// The service process: command line, start-up, registration and the ready lines, signals,
// start-up failures, a first start on a fresh database, the shutdown of requests in flight, and
// the local trial scripts.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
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

// The standard health service, called without its generated stub: an empty request, and the
// answer's field 1 (status) read from the raw bytes.
int GrpcHealthStatus(int port) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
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
  ASSERT_TRUE(proc->WaitForOutput(
      "服务启动，运行模式：debug，版本号：v4.0.4，进程号：" + std::to_string(proc->pid()), 10s))
      << proc->Output();

  // One line per listener once it listens, written after the instance was registered.
  for (const auto& ready : {fmt::format("INFO  HTTP服务已就绪，监听 127.0.0.1:{}", cfg.http_port),
                            fmt::format("INFO  gRPC服务已就绪，监听 127.0.0.1:{}", cfg.grpc_port)}) {
    ASSERT_TRUE(proc->WaitForOutput(ready, 10s)) << proc->Output();
    EXPECT_EQ(Registered(cfg.server_name).size(), 1u) << ready;
  }

  auto res = testsupport::HttpRequest(
      "GET", fmt::format("http://127.0.0.1:{}/driver/none", cfg.http_port));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("code", 0), 100030003) << res.body;
  EXPECT_EQ(GrpcHealthStatus(cfg.grpc_port), 1);  // SERVING

  std::vector<etcd::KeyValue> keys;
  for (int i = 0; i < 100 && keys.empty(); ++i, std::this_thread::sleep_for(100ms))
    keys = Registered(cfg.server_name);
  ASSERT_EQ(keys.size(), 1u) << proc->Output();
  auto record = nlohmann::json::parse(keys[0].value);
  EXPECT_EQ(record["name"], cfg.server_name);
  EXPECT_THAT(record["endpoints"].get<std::vector<std::string>>(),
              testing::ElementsAre(fmt::format("http://127.0.0.1:{}", cfg.http_port),
                                   fmt::format("grpc://127.0.0.1:{}", cfg.grpc_port)));

  proc->Signal(SIGHUP);
  ASSERT_TRUE(proc->WaitForOutput("接收到信号[hangup]", 5s)) << proc->Output();
  // A broken pipe is an error for the write that met it, never the end of the service.
  proc->Signal(SIGPIPE);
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

// A first start on a fresh SQLite file: reads of tables not made yet answer nothing, each table
// is made on its first write, which is logged as information, and no missing table is logged
// as an error.
TEST(LifecycleTest, AFreshDatabaseMakesItsTablesWithoutErrors) {
  ServiceConfig cfg{UniqueName("driver-fresh"), testsupport::FreePort(), testsupport::FreePort()};
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->Running()) << proc->Output();
  const std::string base = fmt::format("http://127.0.0.1:{}/driver", cfg.http_port);
  for (const char* path : {"/driverInstance", "/event", "/instruct", "/instructLog"}) {
    auto list = testsupport::HttpRequest("GET", base + path);
    EXPECT_EQ(list.status, 200) << path << " " << list.body;
    EXPECT_EQ(list.body, "[]") << path;
  }
  // Records that need no caller's token.
  const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  for (const auto& [path, body] : std::map<std::string, std::string>{
           {"/event", R"({"event":"e","data":1})"},
           {"/instructLog", R"({"type":"驱动","serialNo":"sn","status":"成功"})"}}) {
    auto made = testsupport::HttpRequest("POST", base + path, body, json);
    EXPECT_EQ(made.status, 200) << path << " " << made.body;
    auto listed = testsupport::HttpRequest("GET", base + path);
    EXPECT_NE(listed.body, "[]") << path;
  }

  const std::string out = proc->Output();
  EXPECT_THAT(out, testing::HasSubstr("INFO  数据表不存在，已创建: \"driver_event\""));
  EXPECT_THAT(out, testing::HasSubstr("INFO  数据表不存在，已创建: \"driver_instruct_log\""));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR ") != std::string::npos) {
      EXPECT_EQ(line.find("no such table"), std::string::npos) << line;
    }
  }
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
    ServiceConfig cfg{
        UniqueName(c.name), testsupport::FreePort(), testsupport::FreePort(), "", c.redis,
        c.run_mode};
    Process proc(testsupport::BinaryPath("cmd/driver/driver"), {"-c", WriteConfig(cfg)});
    // Start-up errors are printed and logged by main, which then ends normally.
    EXPECT_EQ(proc.Wait(30s), std::optional<int>(0)) << c.name << proc.Output();
    EXPECT_THAT(proc.Output(), testing::HasSubstr(c.want)) << c.name;
  }
}

// On SIGTERM the instance leaves the registry and the port stops accepting at once, while a
// request in flight (a 3-second profile) is still answered completely before the process ends.
TEST(LifecycleTest, SigtermLetsTheRequestsInFlightFinish) {
  ServiceConfig cfg{UniqueName("driver-drain"), testsupport::FreePort(), testsupport::FreePort()};
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->Running()) << proc->Output();
  auto url = [&](const std::string& target) {
    return fmt::format("http://127.0.0.1:{}{}", cfg.http_port, target);
  };
  auto profile = std::async(std::launch::async, [&] {
    return testsupport::HttpRequest("GET", url("/driver/pprof/profile?seconds=3"), "", {}, 20000);
  });
  std::this_thread::sleep_for(500ms);  // the profile has begun
  proc->Signal(SIGTERM);

  long refused = -1;
  for (int i = 0; i < 40 && refused != 0; ++i, std::this_thread::sleep_for(50ms)) {
    refused = testsupport::HttpRequest("GET", url("/driver/pprof/threads"), "", {}, 1000).status;
  }
  EXPECT_EQ(refused, 0) << "new connections are still accepted";
  EXPECT_EQ(profile.wait_for(0s), std::future_status::timeout) << "the profile was cut short";
  EXPECT_TRUE(Registered(cfg.server_name).empty());

  auto res = profile.get();
  ASSERT_EQ(res.status, 200) << res.error << proc->Output();
  ASSERT_GE(res.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[2];
  std::memcpy(header, res.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(proc->Wait(20s), std::optional<int>(0)) << proc->Output();
  EXPECT_THAT(proc->Output(), testing::HasSubstr("服务退出"));
}

// A port that cannot be bound fails the start before anything is registered: the error is
// printed and logged, and the process ends with status 1.
TEST(LifecycleTest, AnOccupiedPortFailsTheStartWithStatusOne) {
  for (const char* which : {"http", "grpc"}) {
    SCOPED_TRACE(which);
    PortHolder held;
    bool http = std::string(which) == "http";
    ServiceConfig cfg{UniqueName("driver-occupied"), http ? held.port() : testsupport::FreePort(),
                      http ? testsupport::FreePort() : held.port()};
    Process proc(testsupport::BinaryPath("cmd/driver/driver"), {"-c", WriteConfig(cfg)});
    ASSERT_EQ(proc.Wait(30s), std::optional<int>(1)) << proc.Output();
    std::string error = fmt::format("failed to server: listen tcp 127.0.0.1:{}", held.port());
    EXPECT_THAT(proc.Output(), testing::HasSubstr(error));
    EXPECT_THAT(proc.Output(), testing::HasSubstr("ERROR " + error));
    EXPECT_TRUE(Registered(cfg.server_name).empty());
  }
}

// The trial configuration of scripts/run.sh makes the service listen on, and announce,
// 127.0.0.1 only.
TEST(LocalTrialTest, TheTrialConfigurationListensOnAndAnnouncesLoopbackOnly) {
  std::string conf = testsupport::TempDir() + "/conf";
  Process write("/bin/bash", {testsupport::SourcePath("scripts/run.sh"), "config"},
                {{"DRIVER_RUN_CONF", conf}});
  ASSERT_EQ(write.Wait(30s), std::optional<int>(0)) << write.Output();
  EXPECT_THAT(write.Output(), testing::HasSubstr(conf));

  // The test's own servers, ports and names in a file that sorts last; it sets no host.
  ServiceConfig cfg{UniqueName("driver-trial"), testsupport::FreePort(), testsupport::FreePort()};
  std::string data = testsupport::TempDir();
  std::ofstream(conf + "/95-test.yaml") << fmt::format(
      "App:\n  ServerName: {0}\n  EtcdConfig: /config/{0}/\n  Etcd:\n    Endpoints: [{1}]\n"
      "  Redis:\n    Addrs: [{2}]\n  Database:\n    Sqlite3:\n      Path: {3}/driver.db\n"
      "  Server:\n    HTTP:\n      Port: {4}\n    GRPC:\n      Port: {5}\n",
      cfg.server_name, testsupport::EtcdEndpoint(), testsupport::RedisAddr(), data, cfg.http_port,
      cfg.grpc_port);
  Process proc(testsupport::BinaryPath("cmd/driver/driver"), {"-c", conf}, {},
               testsupport::SourcePath(""));
  std::vector<etcd::KeyValue> keys;
  for (int i = 0; i < 100 && keys.empty() && proc.Running();
       ++i, std::this_thread::sleep_for(100ms)) {
    keys = Registered(cfg.server_name);
  }
  ASSERT_EQ(keys.size(), 1u) << proc.Output();
  EXPECT_THAT(nlohmann::json::parse(keys[0].value)["endpoints"].get<std::vector<std::string>>(),
              testing::ElementsAre(fmt::format("http://127.0.0.1:{}", cfg.http_port),
                                   fmt::format("grpc://127.0.0.1:{}", cfg.grpc_port)));
  EXPECT_EQ(ListeningAddress(cfg.http_port), "0100007F");
  EXPECT_EQ(ListeningAddress(cfg.grpc_port), "0100007F");
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(20s), std::optional<int>(0)) << proc.Output();
}

// `local-services.sh stop` ends the Redis and etcd that the script started, and only those.
TEST(LocalTrialTest, LocalServicesStopEndsWhatTheyStarted) {
  std::string dir = testsupport::TempDir();
  int redis = testsupport::FreePort(), etcd = testsupport::FreePort();
  std::map<std::string, std::string> env{
      {"DRIVER_LOCAL_DIR", dir},
      {"DRIVER_LOCAL_REDIS_PORT", std::to_string(redis)},
      {"DRIVER_LOCAL_ETCD_PORT", std::to_string(etcd)},
      {"DRIVER_LOCAL_ETCD_PEER_PORT", std::to_string(testsupport::FreePort())}};
  const std::string script = testsupport::SourcePath("scripts/local-services.sh");
  // Whatever fails below, the servers do not outlive the test.
  std::shared_ptr<void> stop_anyway(nullptr, [&](void*) {
    Process("/bin/bash", {script, "stop"}, env).Wait(60s);
  });
  Process start("/bin/bash", {script}, env);
  ASSERT_EQ(start.Wait(60s), std::optional<int>(0)) << start.Output();
  EXPECT_EQ(ListeningAddress(redis), "0100007F");
  EXPECT_EQ(ListeningAddress(etcd), "0100007F");

  Process stop("/bin/bash", {script, "stop"}, env);
  ASSERT_EQ(stop.Wait(60s), std::optional<int>(0)) << stop.Output();
  EXPECT_EQ(ListeningAddress(redis), "") << stop.Output();
  EXPECT_EQ(ListeningAddress(etcd), "") << stop.Output();
  EXPECT_FALSE(std::filesystem::exists(dir + "/redis/redis.pid"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/etcd/etcd.pid"));

  // A pid file that names another program does not make stop end it.
  Process other("/bin/sleep", {"30"});
  std::ofstream(dir + "/redis/redis.pid") << other.pid() << "\n";
  Process again("/bin/bash", {script, "stop"}, env);
  ASSERT_EQ(again.Wait(60s), std::optional<int>(0)) << again.Output();
  EXPECT_TRUE(other.Running());
}

}  // namespace
}  // namespace e2e
