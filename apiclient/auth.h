// Auth: the client's access token, obtained from an access key pair and cached until it expires,
// and the per-call credential that puts it on every call that does not bring its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/sub_client.h"
#include "base/context.h"
#include "errors/error.h"
#include "service/config/app.h"

namespace apiclient {

// The token service's answer.
struct Token {
  std::string tokenType;
  int64_t expiresAt = 0;  // Unix seconds
  std::string accessToken;
};
void from_json(const nlohmann::json& j, Token& t);

// Methods that fetch tokens and therefore carry none.
inline constexpr char kSpmGetToken[] = "/spm.UserService/GetToken";
inline constexpr char kCoreGetToken[] = "/core.AppService/GetToken";

class Auth {
 public:
  explicit Auth(config::APISection cfg) : cfg_(std::move(cfg)) {}

  // The token services: "spm" for tenant keys, "core" for project keys.
  void SetClients(std::weak_ptr<SubClient> spm, std::weak_ptr<SubClient> core);

  // The cached access token while the current second is below its expiry; otherwise a new one
  // from the token service. Concurrent callers wait for one fetch. A failed fetch keeps the old
  // token and fails this call.
  errors::Result<std::string> AccessToken(const base::Context& ctx);

  // The credential bound to `auth`: nothing for the token methods or when the outgoing metadata
  // already holds a non-empty `authorization`; otherwise `authorization` = the access token.
  static Credential NewCredential(std::weak_ptr<Auth> auth);

 private:
  errors::Result<Token> Fetch(const base::Context& ctx);

  const config::APISection cfg_;
  std::mutex mu_;  // guards has_token_, token_, spm_, core_; held across a fetch
  bool has_token_ = false;
  Token token_;
  std::weak_ptr<SubClient> spm_;
  std::weak_ptr<SubClient> core_;
};

}  // namespace apiclient
