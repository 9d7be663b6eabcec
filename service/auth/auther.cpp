// Token issue, verification and revocation.
#include "service/auth/auther.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"

namespace auth {
namespace {

using Millis = std::chrono::milliseconds;

int64_t NowMillis() {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long the revocation key of a token expiring at `exp` (Unix seconds) must live: nullopt for
// a token that has expired, 0 (no expiry: revoked for good) for one that outlives a hundred
// years. The range is checked in seconds before anything is multiplied, so no `exp` overflows
// into a negative time to live or one Redis refuses.
constexpr int64_t kForeverSeconds = int64_t{100} * 366 * 24 * 3600;
std::optional<Millis> RevocationTTL(int64_t exp, int64_t now_ms) {
  int64_t now_s = now_ms / 1000;
  if (exp < now_s) return std::nullopt;
  if (exp - now_s > kForeverSeconds) return Millis{0};
  int64_t left = exp * 1000 - now_ms;
  if (left <= 0) return std::nullopt;
  return Millis{left};
}

errors::Error ParseFailure(const std::string& text) {
  return errors::NewResponse(401, errors::kCodeTokenParse, nullptr, text);
}

errors::Error StoreFailure(const errors::Error& err) {
  return errors::NewResponsef(401, errors::kCodeTokenStore, nullptr, errors::kMsgTokenStore,
                              err.Text());
}

// A text claim: empty when absent; any other JSON type fails like a bad token.
errors::Result<std::string> TextClaim(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return errors::Fail(ParseFailure(fmt::format("token claim {} is not a string", name)));
  return it->get<std::string>();
}

errors::Result<TokenOwner> Owner(const nlohmann::json& claims) {
  TokenOwner owner;
  auto sub = TextClaim(claims, "sub");
  if (!sub) return errors::Fail(sub.error());
  auto project = TextClaim(claims, "projectId");
  if (!project) return errors::Fail(project.error());
  owner.user_id = std::move(*sub);
  owner.project_id = std::move(*project);
  auto custom = claims.find("custom");
  if (custom != claims.end() && !custom->is_null()) {
    if (!custom->is_object())
      return errors::Fail(ParseFailure("token claim custom is not an object"));
    auto type = TextClaim(*custom, "tokenType");
    if (!type) return errors::Fail(type.error());
    owner.custom.TokenType = std::move(*type);
  }
  return owner;
}

}  // namespace

std::string TokenInfo::EncodeToJSON() const {
  nlohmann::ordered_json doc{
      {"access_token", AccessToken}, {"token_type", TokenType}, {"expires_at", ExpiresAt}};
  return doc.dump();
}

Auther::Auther(Settings settings, std::shared_ptr<redisdb::RedisDB> store)
    : method_(jwt::MethodFromName(settings.SigningMethod)),
      key_(std::move(settings.SigningKey)),
      lifetime_(settings.Expired),
      prefix_(std::move(settings.RedisPrefix)),
      store_(std::move(store)) {
  if (key_.empty()) {
    logger::Warnf("JWTAuth.SigningKey is empty: tokens can be neither issued nor verified");
  }
}

errors::Result<TokenInfo> Auther::GenerateToken(const base::Context& ctx, const Custom& custom,
                                                const std::string& project_id,
                                                const std::string& user_id) const {
  int64_t now = NowMillis() / 1000;
  int64_t exp = now + lifetime_;
  nlohmann::json claims{{"exp", exp},
                        {"iat", now},
                        {"nbf", now},
                        {"sub", user_id},
                        {"projectId", project_id},
                        {"custom", {{"tokenType", custom.TokenType}}}};
  auto token = jwt::Sign(claims, method_, key_);
  if (!token) {
    return errors::Fail(
        errors::NewResponse(401, errors::kCodeTokenSign, nullptr, token.error().Text()));
  }
  return TokenInfo{std::move(*token), "Bearer", exp};
}

errors::Result<Auther::Verified> Auther::Verify(const std::string& token) const {
  auto claims = jwt::Verify(token, key_, NowMillis() / 1000);
  if (!claims) return errors::Fail(ParseFailure(claims.error().Text()));
  // Claims of the wrong type fail like any token that does not parse.
  auto owner = Owner(*claims);
  if (!owner) return errors::Fail(owner.error());
  return Verified{std::move(*claims), std::move(*owner)};
}

errors::Result<TokenOwner> Auther::ParseUserID(const base::Context& ctx,
                                               const std::string& token) const {
  if (token.empty()) return errors::Fail(errors::ErrTokenInvalid());
  auto verified = Verify(token);
  if (!verified) return errors::Fail(verified.error());

  auto revoked = store_->Exists(ctx, {prefix_ + token}).Int();
  if (!revoked) return errors::Fail(StoreFailure(revoked.error()));
  if (*revoked > 0) return errors::Fail(errors::ErrTokenInvalid());
  return std::move(verified->owner);
}

errors::Status Auther::DestroyToken(const base::Context& ctx, const std::string& token) const {
  auto verified = Verify(token);
  if (!verified) return errors::Fail(verified.error());
  const nlohmann::json& claims = verified->claims;
  // The key lives as long as the token would; a token without expiry stays revoked.
  Millis ttl{0};
  if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number_integer()) {
    auto left = RevocationTTL(exp->get<int64_t>(), NowMillis());
    if (!left) return {};  // expired already: no verifier accepts it any more
    ttl = *left;
  }
  auto stored = store_->Set(ctx, prefix_ + token, "1", ttl);
  if (!stored.Ok()) return errors::Fail(StoreFailure(stored.Err()));
  return {};
}

}  // namespace auth
