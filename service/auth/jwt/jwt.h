// Signed JSON Web Tokens with a shared HMAC key (HS256, HS384, HS512): signing through libjwt and
// verification that accepts nothing but these three algorithms.
//
// Verification checks, in this order: three segments, a header naming an HMAC algorithm (any
// other algorithm, "none" included, is refused before the key is used), the signature (compared
// in constant time), the claims document, then `exp`, `iat` and `nbf` against the current time.
// A claim that is absent is not checked. Error texts are the parser's own and never contain the
// token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace auth::jwt {

enum class Method { kHS256, kHS384, kHS512 };

// "HS256" and "HS384" select those methods; every other name (empty included) selects HS512.
Method MethodFromName(std::string_view name);
const char* MethodName(Method method);

// The text of a refused algorithm (the token verifier's invalid-token text).
inline constexpr char kInvalidMethodText[] = "无效令牌或者签名方法";

// The signed token for `claims` (a JSON object), header {"alg": <method>, "typ": "JWT"}. Fails
// with the signer's text (an empty key cannot sign).
errors::Result<std::string> Sign(const nlohmann::json& claims, Method method, std::string_view key);

// The claims of `token` when it is well formed, signed with `key` by one of the HMAC methods and
// valid at `now` (Unix seconds).
errors::Result<nlohmann::json> Verify(std::string_view token, std::string_view key, int64_t now);

// A duration of whole seconds as "1h2m3s", "4m0s", "5s".
std::string FormatSeconds(int64_t seconds);

}  // namespace auth::jwt
