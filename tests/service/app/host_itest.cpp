// The gRPC unary chain as the host builds it (token check, recovery, error translation when the
// locale directory exists) in a real server, with the token verifier on the test Redis; and the
// host's start and clean-up with real servers and the test etcd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "base/executor.h"
#include "driver/driver.grpc.pb.h"
#include "errors/response_error.h"
#include "service/app/host.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/grpc/middleware/token.h"
#include "service/util/ids.h"
#include "tests/service/redisdb/itest_util.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace app {
namespace {

constexpr char kKey[] = "host-itest-key";
constexpr int64_t kCode = 130040001;

// BatchCommand runs through the chain; its handler does what the metadata `behaviour` says:
// "throw", "fail" (a response error) or answer.
class ChainedService final : public driver::DriverService::Service {
 public:
  explicit ChainedService(std::shared_ptr<grpcmw::UnaryChain> chain) : chain_(std::move(chain)) {}

  grpc::Status BatchCommand(grpc::ServerContext* server, const api::CreateRequest* request,
                            api::Response* reply) override {
    return chain_->Handle(
        server, "/driver.DriverService/BatchCommand", request, reply,
        [](const base::Context&, grpcmw::UnaryCall& call) -> errors::Status {
          auto it = call.server->client_metadata().find("behaviour");
          std::string what = it == call.server->client_metadata().end()
                                 ? ""
                                 : std::string(it->second.data(), it->second.size());
          if (what == "throw") throw std::runtime_error("handler fault");
          if (what == "fail") {
            return errors::Fail(errors::NewResponse(400, kCode, nullptr, "handler failure"));
          }
          static_cast<api::Response*>(call.reply)->set_code(200);
          return {};
        });
  }

 private:
  std::shared_ptr<grpcmw::UnaryChain> chain_;
};

class HostChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.ok());
    auther_ = std::make_shared<auth::Auther>(
        auth::Settings{"HS256", kKey, 600, "host-itest:" + util::NewObjectID() + ":"},
        std::shared_ptr<redisdb::RedisDB>(&*redis_, [](redisdb::RedisDB*) {}));
    auto token =
        auther_->GenerateToken(base::Context::Background(), {auth::kTokenTypeProject}, "p1", "u1");
    ASSERT_TRUE(token);
    token_ = token->GetAccessToken();
    locale_dir_ = testsupport::TempDir();
    std::ofstream(std::filesystem::path(locale_dir_) / "zh.yaml") << kCode << ": \"目录文本\"\n";
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  // Starts a server whose chain InitGrpcChain built for `locale_dir`.
  void Start(const std::string& locale_dir) {
    config::App app;
    app.LocaleDir = locale_dir;
    GrpcHandOver hand_over{nullptr, {grpcmw::TokenMiddleware(auther_, "root", {})}};
    auto chain = InitGrpcChain(hand_over, app);
    ASSERT_TRUE(chain) << chain.error().Text();
    service_ = std::make_unique<ChainedService>(*chain);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port > 0);
    stub_ = driver::DriverService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                               grpc::InsecureChannelCredentials()));
  }

  std::pair<grpc::Status, api::Response> Call(bool with_token, const std::string& behaviour) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("x-request-project", "p1");
    if (with_token) ctx.AddMetadata("authorization", token_);
    ctx.AddMetadata("behaviour", behaviour);
    api::CreateRequest request;
    api::Response reply;
    grpc::Status status = stub_->BatchCommand(&ctx, request, &reply);
    return {status, reply};
  }

  redisdb::itest::Client redis_{redisdb::itest::SingleSettings()};
  std::shared_ptr<auth::Auther> auther_;
  std::string token_;
  std::string locale_dir_;
  std::unique_ptr<ChainedService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

// Token refusals and recovered faults stay failed calls (both run outside the translation), while
// handler errors become reply records.
TEST_F(HostChainTest, TokenThenRecoveryThenTranslation) {
  Start(locale_dir_);
  auto [refused, none] = Call(false, "");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "元数据中无Token认证信息");

  auto [ok, answered] = Call(true, "");
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(answered.code(), 200);

  auto [failed, record] = Call(true, "fail");
  ASSERT_TRUE(failed.ok()) << failed.error_message();
  EXPECT_FALSE(record.status());
  EXPECT_EQ(record.code(), kCode);
  EXPECT_EQ(record.info(), "目录文本");
  EXPECT_EQ(record.detail(), "handler failure");

  auto [faulted, nothing] = Call(true, "throw");
  EXPECT_EQ(faulted.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(faulted.error_message(), "[panic]: handler fault");
}

// Without the locale directory nothing translates: handler errors fail the call.
TEST_F(HostChainTest, WithoutALocaleDirectoryErrorsFailTheCall) {
  Start((std::filesystem::path(locale_dir_) / "missing").string());
  auto [failed, none] = Call(true, "fail");
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.error_message(), "handler failure");
}

// A route whose handler takes `delay` and then tells whether the components it uses were
// released meanwhile.
class SlowRoutes : public RouteRegistrar {
 public:
  explicit SlowRoutes(std::chrono::milliseconds delay) : delay_(delay) {}
  std::string Prefixes() const override { return "/driver"; }
  void Register(http::Engine& engine) override {
    engine.Handle("GET", "/driver/slow", [this](http::Context& c) {
      entered = true;
      std::this_thread::sleep_for(delay_);
      c.Write(200, "text/plain", released ? "released" : "intact");
    });
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};

 private:
  std::chrono::milliseconds delay_;
};

class NoServices : public GrpcRegistrar {
 public:
  void Register(grpc::ServerBuilder&, std::shared_ptr<grpcmw::UnaryChain>) override {}
};

class HostLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = etcd::Client::New({{testsupport::EtcdEndpoint()}, 5, "", ""});
    ASSERT_TRUE(client) << client.error().Text();
    etcd_ = *client;
    app_.ServerName = "host-itest-" + util::NewObjectID();
    app_.Server.HTTP.Host = app_.Server.GRPC.Host = "127.0.0.1";
    app_.Server.HTTP.Port = testsupport::FreePort();
    app_.Server.GRPC.Port = testsupport::FreePort();
    app_.Server.HTTP.Timeout = 30;
  }
  void TearDown() override {
    workers_->Stop();
    if (etcd_) (void)etcd_->Close();
  }

  size_t Registered() {
    auto kvs = etcd_->GetPrefix(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                                "/microservices/" + app_.ServerName + "/");
    EXPECT_TRUE(kvs) << kvs.error().Text();
    return kvs ? kvs->size() : 0;
  }
  std::string URL(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(app_.Server.HTTP.Port) + target;
  }
  errors::Result<util::Cleanup> Init(std::shared_ptr<RouteRegistrar> routes) {
    return InitApp(etcd_, {std::move(routes), {}}, {std::make_shared<NoServices>(), {}}, app_,
                   workers_);
  }

  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<base::Executor> workers_ = std::make_shared<base::Executor>(4);
  config::App app_;
};

// InitApp returns with the instance registered; its clean-up deregisters, closes the port and
// waits for the request in flight within the grace period, so the components it uses are
// released only after it was answered. A request longer than the grace is cut.
TEST_F(HostLifecycleTest, TheCleanUpLetsRequestsInFlightFinishWithinTheGrace) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int64_t shutdown_timeout;
    std::chrono::milliseconds delay;
    long status;  // of the request in flight
  } cases[] = {{"within the default grace", 0, 1500ms, 200}, {"beyond the grace", 1, 4000ms, 0}};
  std::vector<std::shared_ptr<SlowRoutes>> kept;  // until the handlers cut short have ended
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Server.HTTP.ShutdownTimeout = c.shutdown_timeout;
    auto routes = kept.emplace_back(std::make_shared<SlowRoutes>(c.delay));
    auto cleanup = Init(routes);
    ASSERT_TRUE(cleanup) << cleanup.error().Text();
    EXPECT_EQ(Registered(), 1u);
    auto slow = std::async(std::launch::async,
                           [&] { return testsupport::HttpRequest("GET", URL("/driver/slow")); });
    for (int i = 0; i < 200 && !routes->entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(routes->entered);

    auto started = std::chrono::steady_clock::now();
    (*cleanup)();
    auto took = std::chrono::steady_clock::now() - started;
    routes->released = true;  // what the wiring's clean-up does next
    auto res = slow.get();
    EXPECT_EQ(res.status, c.status) << res.error;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "intact");
    } else {
      EXPECT_LT(took, 3s);
    }
    EXPECT_EQ(Registered(), 0u);
    EXPECT_EQ(testsupport::HttpRequest("GET", URL("/driver/slow"), "", {}, 2000).status, 0);
  }
  workers_->Stop();
}

// A port that cannot be bound fails InitApp itself: the servers already started are closed
// again and nothing is registered.
TEST_F(HostLifecycleTest, APortThatCannotBeBoundFailsTheStart) {
  for (bool http_taken : {true, false}) {
    SCOPED_TRACE(http_taken ? "HTTP port taken" : "gRPC port taken");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int taken = ntohs(addr.sin_port);
    app_.Server.HTTP.Port = http_taken ? taken : testsupport::FreePort();
    app_.Server.GRPC.Port = http_taken ? testsupport::FreePort() : taken;

    auto cleanup = Init(std::make_shared<SlowRoutes>(std::chrono::milliseconds(0)));
    ::close(fd);
    ASSERT_FALSE(cleanup);
    EXPECT_TRUE(IsServeFailure(cleanup.error()));
    EXPECT_THAT(
        cleanup.error().Text(),
        ::testing::StartsWith("failed to server: listen tcp 127.0.0.1:" + std::to_string(taken)));
    EXPECT_EQ(Registered(), 0u);
    // The HTTP server that started before the gRPC one failed is closed again.
    EXPECT_EQ(testsupport::HttpRequest("GET", URL("/driver/slow"), "", {}, 2000).status, 0);
  }
}

TEST(HostChainSetupTest, AnUnreadableLocaleDirectoryStopsTheStart) {
  std::string dir = testsupport::TempDir();
  std::ofstream(std::filesystem::path(dir) / "not a language.yaml") << "1: x\n";
  config::App app;
  app.LocaleDir = dir;
  EXPECT_FALSE(InitGrpcChain(GrpcHandOver{}, app));
}

}  // namespace
}  // namespace app
