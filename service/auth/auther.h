// Auther: the platform token verifier. It issues HMAC-signed tokens carrying a user id, a project
// id and a token type, verifies them, and revokes them through keys in Redis that expire when
// the token would.
//
//   auth::Auther auther(settings, redis);
//   auto info = auther.GenerateToken(ctx, {auth::kTokenTypeProject}, "p1", "u1");
//   auto who = auther.ParseUserID(ctx, info->GetAccessToken());   // who->user_id == "u1"
//   auther.DestroyToken(ctx, info->GetAccessToken());             // later parses: 100010002
//
// Failures are response errors with status 401: 100010001 a token that does not parse or verify
// (the parser's text; "无效令牌或者签名方法" for a non-HMAC algorithm), 100010002 an empty or
// revoked token, 100010003 the revocation store failing ("store错误,%s"), 100010004 a token that
// cannot be signed. Tokens are never logged. The verifier holds only read-only settings and may be
// shared by every task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "service/auth/jwt/jwt.h"
#include "service/redisdb/redis.h"

namespace auth {

// Token types the middlewares know.
inline constexpr char kTokenTypeProject[] = "project";
inline constexpr char kTokenTypeSPM[] = "spm";

// The `custom` claim of a token.
struct Custom {
  std::string TokenType;
};

// An issued token.
struct TokenInfo {
  std::string AccessToken;
  std::string TokenType;  // always "Bearer"
  int64_t ExpiresAt = 0;  // Unix seconds

  const std::string& GetAccessToken() const { return AccessToken; }
  const std::string& GetTokenType() const { return TokenType; }
  int64_t GetExpiresAt() const { return ExpiresAt; }
  // {"access_token":...,"token_type":"Bearer","expires_at":...}
  std::string EncodeToJSON() const;
};

// What a valid token says about its holder.
struct TokenOwner {
  Custom custom;
  std::string project_id;  // the `projectId` claim
  std::string user_id;     // the `sub` claim
};

// The `JWTAuth` settings the verifier uses.
struct Settings {
  std::string SigningMethod;  // "HS256", "HS384"; anything else means HS512
  std::string SigningKey;     // secret; never logged
  int64_t Expired = 0;        // token lifetime in seconds
  std::string RedisPrefix;    // revocation keys are this prefix followed by the token
};

class Auther {
 public:
  Auther(Settings settings, std::shared_ptr<redisdb::RedisDB> store);

  errors::Result<TokenInfo> GenerateToken(const base::Context& ctx, const Custom& custom,
                                          const std::string& project_id,
                                          const std::string& user_id) const;
  errors::Result<TokenOwner> ParseUserID(const base::Context& ctx, const std::string& token) const;
  // Revokes a token that verifies: its key lives until the token expires (for good when the
  // token has no expiry or one more than a hundred years away).
  errors::Status DestroyToken(const base::Context& ctx, const std::string& token) const;

 private:
  struct Verified {
    nlohmann::json claims;
    TokenOwner owner;
  };
  // The verified claims and what they say, or the 100010001 error.
  errors::Result<Verified> Verify(const std::string& token) const;

  jwt::Method method_;
  std::string key_;
  int64_t lifetime_;
  std::string prefix_;
  std::shared_ptr<redisdb::RedisDB> store_;
};

}  // namespace auth
