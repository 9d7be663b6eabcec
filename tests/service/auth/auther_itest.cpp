// The token verifier against the test Redis: issue, verification, revocation and the codes of
// each failure, also with the revocation store stopped.
#include "service/auth/auther.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/util/ids.h"
#include "tests/service/auth/token_util.h"
#include "tests/service/redisdb/itest_util.h"

namespace auth {
namespace {

using authtest::Claims;
using authtest::Header;
using authtest::MakeToken;
using authtest::Now;
using nlohmann::json;
using ::testing::StartsWith;

constexpr char kKey[] = "auther-itest-key";

base::Context Bg() { return base::Context::Background(); }

// A client of the test Redis that the verifier shares without owning it.
std::shared_ptr<redisdb::RedisDB> Borrow(redisdb::itest::Client& client) {
  return std::shared_ptr<redisdb::RedisDB>(&*client, [](redisdb::RedisDB*) {});
}

class AutherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.ok());
    prefix_ = "auth-itest:" + util::NewObjectID() + ":";
    auther_ = std::make_unique<Auther>(Settings{"HS384", kKey, 3600, prefix_}, Borrow(redis_));
  }

  redisdb::itest::Client redis_{redisdb::itest::SingleSettings()};
  std::string prefix_;
  std::unique_ptr<Auther> auther_;
};

// The status, code and message of a failure (a message ending in a blank: its beginning).
void ExpectFailure(const errors::Error& err, int64_t code, const std::string& message) {
  const errors::ResponseError* res = err.Response();
  ASSERT_NE(res, nullptr) << err.Text();
  EXPECT_EQ(res->StatusCode, 401);
  EXPECT_EQ(res->Code, code);
  if (message.ends_with(' ')) {
    EXPECT_THAT(res->Message, StartsWith(message));
  } else {
    EXPECT_EQ(res->Message, message);
  }
  EXPECT_EQ(err.Text(), res->Message);
}

TEST_F(AutherTest, IssuesTokensAndReadsThemBack) {
  int64_t before = Now();
  auto info = auther_->GenerateToken(Bg(), {kTokenTypeProject}, "p1", "u1");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->GetTokenType(), "Bearer");
  EXPECT_GE(info->GetExpiresAt(), before + 3600);
  EXPECT_LE(info->GetExpiresAt(), Now() + 3600);
  EXPECT_EQ(json::parse(info->EncodeToJSON()), (json{{"access_token", info->GetAccessToken()},
                                                     {"token_type", "Bearer"},
                                                     {"expires_at", info->GetExpiresAt()}}));
  // Signed with the configured method; iat = nbf, and no empty registered claims.
  const std::string& token = info->GetAccessToken();
  EXPECT_EQ(json::parse(authtest::Base64URLDecode(token.substr(0, token.find('.'))))["alg"],
            "HS384");
  json claims = authtest::ClaimsOf(token);
  EXPECT_EQ(claims["iat"], claims["nbf"]);
  EXPECT_EQ(claims["exp"], info->GetExpiresAt());
  EXPECT_EQ(claims["custom"], (json{{"tokenType", "project"}}));
  EXPECT_FALSE(claims.contains("aud") || claims.contains("jti") || claims.contains("iss"));

  auto owner = auther_->ParseUserID(Bg(), token);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(owner->custom.TokenType, "project");
  EXPECT_EQ(owner->project_id, "p1");
  EXPECT_EQ(owner->user_id, "u1");

  // Claims that are absent read as empty values.
  auto bare = auther_->ParseUserID(
      Bg(), MakeToken(Header("HS384"), json{{"exp", Now() + 60}}, EVP_sha384(), kKey));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->custom.TokenType, "");
  EXPECT_EQ(bare->user_id, "");
}

TEST_F(AutherTest, EveryParseFailureHasItsCode) {
  const json claims = Claims("project", "p1", "u1");
  json expired = claims;
  expired["exp"] = Now() - 100;
  json bad_sub = claims;
  bad_sub["sub"] = 7;
  struct Case {
    const char* name;
    std::string token;
    int64_t code;
    std::string message;
  } cases[] = {
      {"empty", "", errors::kCodeTokenInvalid, "无效令牌或者签名方法"},
      {"other key", MakeToken(Header("HS384"), claims, EVP_sha384(), "other"),
       errors::kCodeTokenParse, "signature is invalid"},
      {"RS256", MakeToken(Header("RS256"), claims, EVP_sha256(), kKey), errors::kCodeTokenParse,
       "无效令牌或者签名方法"},
      {"none", MakeToken(Header("none"), claims, nullptr, kKey), errors::kCodeTokenParse,
       "无效令牌或者签名方法"},
      {"expired", MakeToken(Header("HS256"), expired, EVP_sha256(), kKey), errors::kCodeTokenParse,
       "token is expired by "},
      {"sub not text", MakeToken(Header("HS512"), bad_sub, EVP_sha512(), kKey),
       errors::kCodeTokenParse, "token claim sub is not a string"},
      {"garbage", "abc", errors::kCodeTokenParse, "token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = auther_->ParseUserID(Bg(), c.token);
    ASSERT_FALSE(owner);
    ExpectFailure(owner.error(), c.code, c.message);
    if (c.token.empty()) continue;
    // A token that does not verify cannot be revoked either.
    auto destroyed = auther_->DestroyToken(Bg(), c.token);
    ASSERT_FALSE(destroyed);
    ExpectFailure(destroyed.error(), c.code, c.message);
  }
}

TEST_F(AutherTest, DestroyTokenRevokesUntilTheTokenWouldExpire) {
  auto first = auther_->GenerateToken(Bg(), {kTokenTypeProject}, "p1", "u1");
  ASSERT_TRUE(first);
  // A second token of the same user, signed by hand so that it differs from the first.
  json claims = Claims("project", "p1", "u1");
  claims["exp"] = Now() + 1800;
  std::string second = MakeToken(Header("HS384"), claims, EVP_sha384(), kKey);

  ASSERT_TRUE(auther_->DestroyToken(Bg(), first->GetAccessToken()));
  const std::string key = prefix_ + first->GetAccessToken();
  EXPECT_EQ(redis_->Get(Bg(), key).Text(), "1");
  auto ttl = redis_->Do(Bg(), {"PTTL", key}).Int();
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 3590 * 1000);
  EXPECT_LE(*ttl, 3600 * 1000);

  auto revoked = auther_->ParseUserID(Bg(), first->GetAccessToken());
  ASSERT_FALSE(revoked);
  ExpectFailure(revoked.error(), errors::kCodeTokenInvalid, "无效令牌或者签名方法");
  EXPECT_TRUE(auther_->ParseUserID(Bg(), second)) << "only the destroyed token is revoked";

  // A token without expiry stays revoked: its key has no time to live.
  std::string forever = MakeToken(Header("HS384"), json{{"sub", "u2"}}, EVP_sha384(), kKey);
  ASSERT_TRUE(auther_->DestroyToken(Bg(), forever));
  EXPECT_EQ(redis_->Do(Bg(), {"PTTL", prefix_ + forever}).Int().value_or(0), -1);
  EXPECT_FALSE(auther_->ParseUserID(Bg(), forever));
  EXPECT_TRUE(redis_->Del(Bg(), {key}).Ok());
  EXPECT_TRUE(redis_->Del(Bg(), {prefix_ + forever}).Ok());
}

// Whatever a token's expiry, revoking it works: expiries too far out to be a time to live in
// milliseconds keep the revocation for good instead of overflowing into "already expired".
TEST_F(AutherTest, DestroyTokenRevokesTokensWithHugeExpiries) {
  const int64_t now = Now();
  struct Case {
    const char* name;
    int64_t exp;
    bool forever;  // the revocation key has no time to live
  } cases[] = {
      {"two hours", now + 7200, false},
      {"ninety years", now + int64_t{90} * 365 * 24 * 3600, false},
      {"two hundred years", now + int64_t{200} * 365 * 24 * 3600, true},
      {"just past the millisecond range", INT64_MAX / 1000 + 1, true},
      {"the largest", INT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json claims = Claims("project", "p1", "u1");
    claims["exp"] = c.exp;
    std::string token = MakeToken(Header("HS384"), claims, EVP_sha384(), kKey);
    ASSERT_TRUE(auther_->ParseUserID(Bg(), token));
    auto destroyed = auther_->DestroyToken(Bg(), token);
    ASSERT_TRUE(destroyed) << destroyed.error().Text();
    auto revoked = auther_->ParseUserID(Bg(), token);
    ASSERT_FALSE(revoked) << "still accepted after revocation";
    ExpectFailure(revoked.error(), errors::kCodeTokenInvalid, "无效令牌或者签名方法");
    auto ttl = redis_->Do(Bg(), {"PTTL", prefix_ + token}).Int();
    ASSERT_TRUE(ttl);
    if (c.forever) {
      EXPECT_EQ(*ttl, -1);
    } else {
      EXPECT_GT(*ttl, (c.exp - now - 60) * 1000);
      EXPECT_LE(*ttl, (c.exp - now + 1) * 1000);
    }
    EXPECT_TRUE(redis_->Del(Bg(), {prefix_ + token}).Ok());
  }
}

// Without a signing key nothing is issued and nothing is accepted, not even a token whose HMAC
// was made with the empty key.
TEST_F(AutherTest, AnEmptySigningKeyNeitherIssuesNorAccepts) {
  Auther keyless(Settings{"", "", 60, prefix_}, Borrow(redis_));
  auto info = keyless.GenerateToken(Bg(), {kTokenTypeProject}, "p", "u");
  ASSERT_FALSE(info);
  ExpectFailure(info.error(), errors::kCodeTokenSign, "key is invalid");

  const json claims = Claims("project", "p", "u");
  for (const std::string& token : {MakeToken(Header("HS256"), claims, EVP_sha256(), ""),
                                   MakeToken(Header("HS512"), claims, EVP_sha512(), kKey)}) {
    auto owner = keyless.ParseUserID(Bg(), token);
    ASSERT_FALSE(owner);
    ExpectFailure(owner.error(), errors::kCodeTokenParse, "key is invalid");
    auto destroyed = keyless.DestroyToken(Bg(), token);
    ASSERT_FALSE(destroyed);
    ExpectFailure(destroyed.error(), errors::kCodeTokenParse, "key is invalid");
  }
}

// A Redis of the test's own, stopped between two checks of the same token.
TEST(AutherStoreTest, AStoppedStoreFailsTheCheckWith100010003) {
  redisdb::itest::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  auto made = redisdb::NewRedisDB(server.WithPassword(server.Password(), 1));
  ASSERT_TRUE(made) << made.error().Text();
  Auther auther(Settings{"HS256", kKey, 600, "p:"}, made->first);
  auto info = auther.GenerateToken(Bg(), {kTokenTypeSPM}, "p", "u");
  ASSERT_TRUE(info);
  ASSERT_TRUE(auther.ParseUserID(Bg(), info->GetAccessToken()));

  server.Stop();
  auto owner = auther.ParseUserID(Bg(), info->GetAccessToken());
  ASSERT_FALSE(owner);
  ExpectFailure(owner.error(), errors::kCodeTokenStore,
                "store错误,dial tcp " + server.Addr() + ": ");
  EXPECT_EQ(owner.error().Text().find(info->GetAccessToken()), std::string::npos);
  made->second();
}

}  // namespace
}  // namespace auth
