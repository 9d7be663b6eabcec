// The gRPC token middleware in the unary chain of a real server, as the host installs it
// (token, recovery), with the verifier on the test Redis.
#include "service/grpc/middleware/token.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"
#include "service/grpc/middleware/metadata.h"
#include "service/util/ids.h"
#include "tests/service/auth/token_util.h"
#include "tests/service/redisdb/itest_util.h"

namespace grpcmw {
namespace {

using authtest::Claims;
using authtest::Header;
using authtest::MakeToken;
using nlohmann::json;

// Sends gRPC calls over loopback through the token middleware and examines what reaches the
// handler. The service feeds each call into the chain, and the handler at its end writes the
// metadata it saw into the reply as JSON, so the client side can tell a refused, a passed and an
// exchanged token apart. One Auther issues tokens and is also the middleware's verifier, under a
// Redis prefix unique to the test. The skipper test stands apart and calls the predicate directly.
constexpr char kKey[] = "grpc-token-itest-key";
// The user in whose name the middleware issues the token that replaces an "spm" token.
constexpr char kRoot[] = "root-user";

// Methods that pass without a token. BatchCommand matches none of these prefixes, so it serves as
// the checked call, while Event serves as the exempt one.
const std::vector<std::string> kDriverMethods{
    "/driver.DriverService/HealthCheck",    "/driver.DriverService/Event",
    "/driver.DriverService/CommandLog",     "/driver.DriverService/UpdateTableData",
    "/driver.DriverService/SchemaStream",   "/driver.DriverService/StartStream",
    "/driver.DriverService/RunStream",      "/driver.DriverService/WriteTagStream",
    "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream",
};

// BatchCommand and Event answer, in `result`, all metadata their handler saw.
class MetadataEcho final : public driver::DriverService::Service {
 public:
  explicit MetadataEcho(UnaryChain chain) : chain_(std::move(chain)) {}

  grpc::Status BatchCommand(grpc::ServerContext* server, const api::CreateRequest* request,
                            api::Response* reply) override {
    // The method name is passed by hand, and the skipper compares against it, so it must be
    // spelled like the entries of kDriverMethods.
    return chain_.Handle(server, "/driver.DriverService/BatchCommand", request, reply, Echo(reply));
  }
  grpc::Status Event(grpc::ServerContext* server, const driver::Request* request,
                     driver::Response* reply) override {
    return chain_.Handle(server, "/driver.DriverService/Event", request, reply, Echo(reply));
  }

 private:
  template <typename Reply>
  static UnaryHandler Echo(Reply* reply) {
    // Only the reply pointer is captured. gRPC owns the message and keeps it until the service
    // method returns, so the handler must not run later than that.
    return [reply](const base::Context& ctx, UnaryCall& call) -> errors::Status {
      // Starting from an object makes a call without metadata dump as "{}"; a default json value
      // would dump as "null".
      json seen = json::object();
      for (const auto& [key, value] : IncomingMetadata(ctx, call).value_or(Metadata{})) {
        seen[key] = value;
      }
      reply->set_code(200);
      reply->set_result(seen.dump());
      return {};
    };
  }

  UnaryChain chain_;
};

class GrpcTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.ok());
    prefix_ = "grpc-token-itest:" + util::NewObjectID() + ":";
    // The deleter does nothing because redis_ is a member of the fixture and not a heap object to
    // free. auther_ is declared after redis_ and so is destroyed before it.
    auther_ = std::make_shared<auth::Auther>(
        auth::Settings{"HS256", kKey, 600, prefix_},
        std::shared_ptr<redisdb::RedisDB>(&*redis_, [](redisdb::RedisDB*) {}));
    UnaryChain chain;
    chain.Use(TokenMiddleware(auther_, kRoot, {AllowOperationSkipper(kDriverMethods)}));
    chain.Use(Recovery());
    service_ = std::make_unique<MetadataEcho>(std::move(chain));
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC stores the number in `port` during
    // BuildAndStart, so it may be read only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The builder takes a plain pointer and no ownership. service_ is declared before server_, so
    // it outlives the server on destruction.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port > 0);
    stub_ = driver::DriverService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                               grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // server_ is null when SetUp failed early. Calls still running after two seconds are
    // cancelled, so a stuck handler call does not hold up the shutdown without limit.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  // Returns an empty string on failure. ASSERT cannot be used in a function that returns a value,
  // so the failure is recorded and the test goes on.
  std::string Issue(const char* type, const char* project, const char* user) {
    auto info = auther_->GenerateToken(base::Context::Background(), {type}, project, user);
    EXPECT_TRUE(info);
    return info ? info->GetAccessToken() : "";
  }

  // BatchCommand with the given metadata; the status and the metadata the handler saw.
  std::pair<grpc::Status, json> BatchCommand(const std::map<std::string, std::string>& metadata) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    api::CreateRequest request;
    api::Response reply;
    grpc::Status status = stub_->BatchCommand(&ctx, request, &reply);
    // The reply is parsed only on success; a refused call yields a null json, since there is no
    // result to read.
    return {status, status.ok() ? json::parse(reply.result()) : json()};
  }

  redisdb::itest::Client redis_{redisdb::itest::SingleSettings()};
  std::string prefix_;
  std::shared_ptr<auth::Auther> auther_;
  std::unique_ptr<MetadataEcho> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST_F(GrpcTokenTest, DriverCallsNeedNoToken) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Only the project is sent and no "authorization", so the call can succeed only through the
  // skipper.
  ctx.AddMetadata("x-request-project", "p1");
  driver::Request request;
  driver::Response reply;
  grpc::Status status = stub_->Event(&ctx, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.code(), 200);
}

TEST_F(GrpcTokenTest, PlatformCallsAreCheckedByTokenTypeAndProject) {
  const std::string project = Issue("project", "p1", "u1");
  // Issued to another user, so that destroying it leaves the token in `project` valid for the
  // other cases.
  const std::string revoked = Issue("project", "p1", "u2");
  ASSERT_TRUE(auther_->DestroyToken(base::Context::Background(), revoked));
  // Issuing accepts a type that the middleware does not know; the refusal comes only when the
  // token is used.
  const std::string unknown = Issue("robot", "p1", "u1");
  // Header and signature disagree here: the header names RS256, but the token is made with the
  // shared key. The expected refusal matches that of a revoked token.
  const std::string rsa =
      MakeToken(Header("RS256"), Claims("project", "p1", "u1"), EVP_sha256(), kKey);
  // Header and claims are those of a good token and only the key differs, so the signature check
  // alone must refuse it.
  const std::string other_key =
      MakeToken(Header("HS256"), Claims("project", "p1", "u1"), EVP_sha256(), "x");
  struct Case {
    const char* name;
    std::map<std::string, std::string> metadata;
    std::string failure;  // empty: served
  } cases[] = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"project token", {{"authorization", project}, {"x-request-project", "p1"}}, ""},
      {"other project",
       {{"authorization", project}, {"x-request-project", "p2"}},
       "元数据中项目id与认证中项目id不一致"},
      {"no project", {{"authorization", project}}, "元数据中无项目id信息"},
      {"unknown type", {{"authorization", unknown}, {"x-request-project", "p1"}}, "未知token类型"},
      {"revoked",
       {{"authorization", revoked}, {"x-request-project", "p1"}},
       "无效令牌或者签名方法"},
      {"RS256", {{"authorization", rsa}, {"x-request-project", "p1"}}, "无效令牌或者签名方法"},
      {"other key",
       {{"authorization", other_key}, {"x-request-project", "p1"}},
       "signature is invalid"},
      // The metadata carries the bare token; with the type prefix it does not parse.
      {"Bearer prefix",
       {{"authorization", "Bearer " + project}, {"x-request-project", "p1"}},
       "token header is not valid base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, seen] = BatchCommand(c.metadata);
    if (c.failure.empty()) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      // A "project" token reaches the handler unchanged, in contrast to an "spm" token.
      EXPECT_EQ(seen["authorization"], project);
    } else {
      // Refusals share the code UNKNOWN, so only the message tells them apart. It is compared
      // whole, which makes a change of wording fail the test.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), c.failure);
    }
  }
}

// The handler behind an "spm" token sees exactly the project and a new root "project" token.
TEST_F(GrpcTokenTest, SpmTokensAreExchanged) {
  // The token's own project differs from the requested "p5", so the checks below show which of the
  // two the new token takes.
  const std::string spm = Issue("spm", "platform", "svc");
  auto [status, seen] =
      BatchCommand({{"authorization", spm}, {"x-request-project", "p5"}, {"lang", "zh"}});
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Everything else the caller sent ("lang", "user-agent", ...) is gone.
  ASSERT_EQ(seen.size(), 2u) << seen;
  EXPECT_EQ(seen["x-request-project"], "p5");
  std::string exchanged = seen["authorization"];
  EXPECT_NE(exchanged, spm);
  // Parsing with the same Auther shows that the new token is one the verifier accepts, and gives
  // access to its claims.
  auto owner = auther_->ParseUserID(base::Context::Background(), exchanged);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->user_id, kRoot);
  EXPECT_EQ(owner->project_id, "p5");
  EXPECT_EQ(owner->custom.TokenType, "project");
}

TEST(AllowOperationSkipperTest, MatchesMethodPrefixes) {
  // An entry ending in a slash covers a whole service: "/a.B/" matches "/a.B/C". An empty method
  // name starts with neither entry and is not skipped.
  auto skip = AllowOperationSkipper({"/driver.DriverService/Event", "/a.B/"});
  base::Context ctx;
  for (const auto& [method, skipped] : std::vector<std::pair<std::string, bool>>{
           {"/driver.DriverService/Event", true},
           {"/driver.DriverService/EventX", true},  // a prefix comparison
           {"/driver.DriverService/BatchCommand", false},
           {"/a.B/C", true},
           {"", false}}) {
    // The pointers are null, so the predicate has to decide from the method name alone.
    UnaryCall call{nullptr, method, nullptr, nullptr};
    EXPECT_EQ(skip(ctx, call), skipped) << method;
  }
}

}  // namespace
}  // namespace grpcmw
