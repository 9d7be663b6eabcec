// The gRPC unary chain as the host builds it (token check, recovery, error translation when the
// locale directory exists) in a real server, with the token verifier on the test Redis.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "driver/driver.grpc.pb.h"
#include "errors/response_error.h"
#include "service/app/host.h"
#include "service/auth/auther.h"
#include "service/grpc/middleware/token.h"
#include "tests/service/redisdb/itest_util.h"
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
        [](const util::Context&, grpcmw::UnaryCall& call) -> errors::Status {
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
        auther_->GenerateToken(util::Context::Background(), {auth::kTokenTypeProject}, "p1", "u1");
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

TEST(HostChainSetupTest, AnUnreadableLocaleDirectoryStopsTheStart) {
  std::string dir = testsupport::TempDir();
  std::ofstream(std::filesystem::path(dir) / "not a language.yaml") << "1: x\n";
  config::App app;
  app.LocaleDir = dir;
  EXPECT_FALSE(InitGrpcChain(GrpcHandOver{}, app));
}

}  // namespace
}  // namespace app
