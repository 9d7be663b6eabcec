// The HTTP token middleware behind a real server, with the verifier on the test Redis (and on a
// Redis of the test's own that is stopped mid-way).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "service/auth/auther.h"
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"
#include "service/util/ids.h"
#include "tests/service/auth/token_util.h"
#include "tests/service/http/server_fixture.h"
#include "tests/service/redisdb/itest_util.h"

namespace {

using authtest::Claims;
using authtest::Header;
using authtest::MakeToken;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fixture's auther and the hand-made tokens share this key, so a token built with it is
// refused for its header or its claims, and only the "other key" case fails over the signature
// itself.
constexpr char kKey[] = "http-token-itest-key";
// Given to the middleware as the user of exchanged tokens; the spm test expects exactly this name
// back from the handler.
constexpr char kRoot[] = "root-user";

// The engine as the host builds it around the token middleware, with a route that shows what the
// handler received.
std::shared_ptr<http::Engine> TokenEngine(std::shared_ptr<auth::Auther> auther,
                                          httpmw::TokenOptions options = {}) {
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute(httpmw::NoRouteHandler());
  // The order of the Use calls is part of the setup: the token middleware is registered last, so
  // it sits innermost, and the recovery middleware registered before it also covers a failure
  // inside it.
  engine->Use(httpmw::TraceMiddleware({httpmw::AllowPathPrefixNoSkipper({"/driver"})}));
  engine->Use(httpmw::RecoveryMiddleware());
  engine->Use(httpmw::TokenMiddleware(auther, kRoot, {}, options));
  // The lambda holds its own shared_ptr to the auther, so the route can still parse tokens
  // whatever the caller does with its copy.
  engine->Handle("GET", "/driver/whoami", [auther](http::Context& c) {
    json out{{"authorization", c.Header("Authorization")}};
    // The token is parsed a second time, from the request as the middleware left it. That is how
    // an exchanged token becomes visible here. When nothing can be parsed, the user, project and
    // type fields are simply left out and the answer is still 200.
    if (auto owner = auther->ParseUserID(c.ctx(), http::GetToken(c))) {
      out["user"] = owner->user_id;
      out["project"] = owner->project_id;
      out["type"] = owner->custom.TokenType;
    }
    http::ResJSON(c, 200, out);
  });
  // Target for the open_prefixes option. It answers an empty object, which has no "code" field and
  // so counts as a pass in the case loops.
  engine->Handle("GET", "/driver/docs/page", [](http::Context& c) {
    http::ResJSON(c, 200, json::object());
  });
  return engine;
}

// Each test gets its own auther, key prefix and running server on top of the shared test Redis.
// The tests issue tokens through the same auther that the server verifies with.
class HttpTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use auther_ and
    // server_ without checking them.
    ASSERT_TRUE(redis_.ok());
    // A new id for every test keeps its stored tokens apart from those of other tests and of
    // parallel runs on the same Redis.
    prefix_ = "http-token-itest:" + util::NewObjectID() + ":";
    // The shared_ptr gets a deleter that does nothing because redis_ stays the owner of the
    // client; the default deleter would free an object that lives inside a member.
    auther_ = std::make_shared<auth::Auther>(
        auth::Settings{"HS256", kKey, 600, prefix_},
        std::shared_ptr<redisdb::RedisDB>(&*redis_, [](redisdb::RedisDB*) {}));
    server_ = std::make_unique<httptest::TestServer>(TokenEngine(auther_));
  }
  // Returns an empty string when the auther gives no token. The check is an EXPECT because the
  // fatal ASSERT macros cannot be used in a function that returns a value; the test goes on but is
  // already marked as failed.
  std::string Issue(const char* type, const char* project, const char* user) {
    auto info = auther_->GenerateToken(base::Context::Background(), {type}, project, user);
    EXPECT_TRUE(info);
    return info ? info->GetAccessToken() : "";
  }

  // The order of the members matters: they are destroyed in reverse, so the server goes first,
  // then the auther, and the client they both reach through the non-owning pointer goes last.
  redisdb::itest::Client redis_{redisdb::itest::SingleSettings()};
  std::string prefix_;
  std::shared_ptr<auth::Auther> auther_;
  std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(HttpTokenTest, RefusesBadTokensAndPassesGoodOnesAndAnonymousRequests) {
  // Set up before the first request so that the text checked at the end covers every case.
  httptest::LogCapture logs;
  json expired = Claims("project", "p1", "u1");
  // Issue offers no way to choose the expiry, so a token that ended 100 seconds ago has to be
  // built by hand from changed claims.
  expired["exp"] = authtest::Now() - 100;
  const std::string project_token = Issue("project", "p1", "u1");
  const std::string revoked = Issue("project", "p1", "u2");
  // The revoked token keeps a good signature and an unexpired claim set. Its refusal therefore has
  // to come from the stored state, which is why its case expects kCodeTokenInvalid and not
  // kCodeTokenParse.
  ASSERT_TRUE(auther_->DestroyToken(base::Context::Background(), revoked));
  const std::string other_key =
      MakeToken(Header("HS256"), Claims("project", "p1", "u1"), EVP_sha256(), "x");
  // Digest and key are the ones that the auther's HS256 uses; just the algorithm named in the
  // header differs, so the refusal must come from checking that name.
  const std::string rsa =
      MakeToken(Header("RS256"), Claims("project", "p1", "u1"), EVP_sha256(), kKey);
  const std::string old = MakeToken(Header("HS256"), expired, EVP_sha256(), kKey);

  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    long status;
    int64_t code;         // 0: passes
    std::string message;  // its beginning
  } cases[] = {
      {"anonymous", "/driver/whoami", {}, 200, 0, ""},
      {"header without Bearer", "/driver/whoami", {{"Authorization", project_token}}, 200, 0, ""},
      // The HTTP side does not compare the token's project with the request's.
      {"project token, other project",
       "/driver/whoami",
       {{"Authorization", "Bearer " + project_token}, {"x-request-project", "p9"}},
       200,
       0,
       ""},
      {"token in the query", "/driver/whoami?token=" + project_token, {}, 200, 0, ""},
      {"other key",
       "/driver/whoami",
       {{"Authorization", "Bearer " + other_key}},
       401,
       errors::kCodeTokenParse,
       "signature is invalid"},
      {"RS256",
       "/driver/whoami",
       {{"Authorization", "Bearer " + rsa}},
       401,
       errors::kCodeTokenParse,
       "无效令牌或者签名方法"},
      {"expired",
       "/driver/whoami",
       {{"Authorization", "Bearer " + old}},
       401,
       errors::kCodeTokenParse,
       "token is expired by "},
      {"revoked",
       "/driver/whoami?token=" + revoked,
       {},
       401,
       errors::kCodeTokenInvalid,
       "无效令牌或者签名方法"},
      // The middleware runs before the no-route answer.
      {"unknown path",
       "/driver/nowhere",
       {{"Authorization", "Bearer " + other_key}},
       401,
       errors::kCodeTokenParse,
       "signature is invalid"},
      {"unknown path, good token",
       "/driver/nowhere",
       {{"Authorization", "Bearer " + project_token}},
       404,
       errors::kCodeNoRoute,
       "未找到请求路由"},
  };
  // Codes are compared exactly but messages by their beginning, because a text such as "token is
  // expired by " goes on with a duration that changes from run to run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server_->Do("GET", c.target, "", c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto body = json::parse(res.body);
    // A passing request carries the handler's own JSON, so the absence of "code" shows that no
    // error answer was written in its place.
    if (c.code == 0) {
      EXPECT_FALSE(body.contains("code")) << res.body;
      continue;
    }
    EXPECT_EQ(body["code"], c.code);
    EXPECT_THAT(body["message"].get<std::string>(), StartsWith(c.message));
  }
  // Failures were logged, tokens never (not even their signatures).
  std::string text = logs.Text();
  // Proves that the capture works at all; without it the checks for absent tokens below would also
  // pass on an empty log.
  EXPECT_THAT(text, HasSubstr("signature is invalid"));
  for (const auto& token : {project_token, revoked, other_key, rsa, old}) {
    // Takes what follows the last dot: of "h.c.s" that is "s", the signature. If this part is
    // absent, the whole token is absent too. An empty token would fail here, since every text
    // contains the empty string.
    EXPECT_THAT(text, Not(HasSubstr(token.substr(token.rfind('.') + 1))));
  }
}

// An "spm" token reaches the handler as a "project" token of the root user for the request's
// project.
TEST_F(HttpTokenTest, SpmTokensAreExchangedForARootProjectToken) {
  // Issued for a project and a user that differ from the expected "p7" and root user, so values
  // copied over from the original token would be noticed.
  const std::string spm = Issue("spm", "platform", "svc");
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"header",
       "/driver/whoami",
       {{"Authorization", "Bearer " + spm}, {"x-request-project", "p7"}}},
      {"query", "/driver/whoami?token=" + spm + "&x-request-project=p7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server_->Do("GET", c.target, "", c.headers);
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = json::parse(res.body);
    std::string authorization = body["authorization"];
    // Fatal, because substr(7) below throws on a text shorter than the seven characters of "Bearer
    // ".
    ASSERT_THAT(authorization, StartsWith("Bearer "));
    // The handler must see a new token and not the one that was sent. In the query case the client
    // sends no Authorization header at all, so the one seen here was put there by the middleware.
    EXPECT_NE(authorization.substr(7), spm);
    EXPECT_EQ(body["user"], kRoot);
    EXPECT_EQ(body["project"], "p7");
    EXPECT_EQ(body["type"], "project");
  }
}

// With the project check the HTTP side refuses what the gRPC side refuses: a "project" token
// used for another project (also for the "default" project of a request that names none) and a
// token of an unknown type. "spm" tokens are still exchanged, anonymous requests still pass.
TEST_F(HttpTokenTest, TheProjectCheckRefusesTokensOfOtherProjects) {
  // A second server on the same auther: tokens are equally valid on both, so different answers can
  // come only from the options.
  httptest::TestServer strict(
      TokenEngine(auther_, {.check_project = true, .open_prefixes = {"/driver/docs"}}));
  const std::string p1 = "Bearer " + Issue("project", "p1", "u1");
  // The auther issues a token of this type without complaint; the type is judged when the token is
  // used, and only under the project check.
  const std::string robot = "Bearer " + Issue("robot", "p1", "u1");
  const std::string spm = "Bearer " + Issue("spm", "platform", "svc");
  constexpr char kMismatch[] = "元数据中项目id与认证中项目id不一致";
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    long status;
    std::string message;  // of a refusal
  } cases[] = {
      {"same project",
       "/driver/whoami",
       {{"Authorization", p1}, {"x-request-project", "p1"}},
       200,
       ""},
      {"same project in the query",
       "/driver/whoami?x-request-project=p1",
       {{"Authorization", p1}},
       200,
       ""},
      {"other project",
       "/driver/whoami",
       {{"Authorization", p1}, {"x-request-project", "p2"}},
       401,
       kMismatch},
      {"no project", "/driver/whoami", {{"Authorization", p1}}, 401, kMismatch},
      {"unknown type",
       "/driver/whoami",
       {{"Authorization", robot}, {"x-request-project", "p1"}},
       401,
       "未知token类型"},
      {"spm", "/driver/whoami", {{"Authorization", spm}, {"x-request-project", "p7"}}, 200, ""},
      // Without token only the open paths are served.
      {"anonymous", "/driver/whoami", {{"x-request-project", "p7"}}, 401, "无效令牌或者签名方法"},
      {"anonymous, open path", "/driver/docs/page", {{"x-request-project", "p7"}}, 200, ""},
      {"other project, no route",
       "/driver/nowhere",
       {{"Authorization", p1}, {"x-request-project", "p2"}},
       401,
       kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = strict.Do("GET", c.target, "", c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto body = json::parse(res.body);
    if (c.status == 200) {
      EXPECT_FALSE(body.contains("code")) << res.body;
      continue;
    }
    // Refusals carry the same text in "message" and "detail", and here both are compared in full.
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["detail"], c.message);
  }
  // Without the check the same requests pass.
  for (const auto& headers : {cases[2].headers, cases[4].headers, cases[6].headers}) {
    EXPECT_EQ(server_->Do("GET", "/driver/whoami", "", headers).status, 200);
  }
}

TEST(HttpTokenStoreTest, AStoppedStoreAnswers401With100010003) {
  // A server of its own, because the test stops it and the shared Redis must stay up for the other
  // tests.
  redisdb::itest::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  // On success the result is a pair: the client first, then a cleanup function that the test calls
  // at its end.
  auto made = redisdb::NewRedisDB(server.WithPassword(server.Password(), 1));
  ASSERT_TRUE(made) << made.error().Text();
  auto auther =
      std::make_shared<auth::Auther>(auth::Settings{"HS512", kKey, 600, "p:"}, made->first);
  httptest::TestServer http(TokenEngine(auther));
  auto info = auther->GenerateToken(base::Context::Background(), {"project"}, "p", "u");
  ASSERT_TRUE(info);
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + info->GetAccessToken()}};
  // The token passes while the store is up, so the refusal after the stop cannot be blamed on the
  // token.
  EXPECT_EQ(http.Do("GET", "/driver/whoami", "", headers).status, 200);

  server.Stop();
  auto res = http.Do("GET", "/driver/whoami", "", headers);
  // With the store gone the middleware cannot tell whether the token was revoked, and it refuses
  // instead of letting the request through. The separate code sets this apart from a bad token,
  // which also gets 401.
  EXPECT_EQ(res.status, 401);
  auto body = json::parse(res.body);
  EXPECT_EQ(body["code"], errors::kCodeTokenStore);
  EXPECT_THAT(body["message"].get<std::string>(), StartsWith("store错误,"));
  made->second();
}

}  // namespace
