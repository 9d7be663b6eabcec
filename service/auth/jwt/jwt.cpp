// Token signing (libjwt) and HMAC-only verification.
#include "service/auth/jwt/jwt.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"

namespace auth::jwt {
namespace {

// Signs tokens through libjwt and verifies them with a check of its own placed in front of
// libjwt's decoder. Verify splits the token, picks the Method from the header, compares an OpenSSL
// HMAC with the signature segment, and only then lets libjwt decode the text and hand back the
// claims for the time checks. Method links the two libraries: Alg translates it for libjwt and
// Digest for OpenSSL. Objects and strings obtained from libjwt are held in owning pointers, so
// early returns release them.
struct JwtFree {
  void operator()(jwt_t* token) const { jwt_free(token); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;
// Strings that libjwt returns are allocated in C and need free; a plain unique_ptr<char> would
// call delete.
struct CharFree {
  void operator()(char* text) const { std::free(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

std::unexpected<errors::Error> Refuse(std::string text) {
  return errors::Fail(errors::Error::New(std::move(text)));
}

// Must name the same hash as Digest for each method: Sign goes through this mapping and
// SignatureMatches through the other, so a mismatch would make Verify refuse tokens that Sign has
// just issued.
jwt_alg_t Alg(Method method) {
  switch (method) {
    case Method::kHS256:
      return JWT_ALG_HS256;
    case Method::kHS384:
      return JWT_ALG_HS384;
    case Method::kHS512:
      return JWT_ALG_HS512;
  }
  // Reached only by a value outside the enumerators; HS512 is also what MethodFromName falls back
  // to.
  return JWT_ALG_HS512;
}

const EVP_MD* Digest(Method method) {
  switch (method) {
    case Method::kHS256:
      return EVP_sha256();
    case Method::kHS384:
      return EVP_sha384();
    case Method::kHS512:
      return EVP_sha512();
  }
  return EVP_sha512();
}

// Only the exact names of the three HMAC methods are accepted in a token header.
std::optional<Method> HeaderMethod(std::string_view alg) {
  if (alg == "HS256") return Method::kHS256;
  if (alg == "HS384") return Method::kHS384;
  if (alg == "HS512") return Method::kHS512;
  return std::nullopt;
}

// The 6-bit value of one base64url character, or -1. The standard alphabet's '+' and '/' and the
// padding '=' also give -1, which makes the decoder refuse them.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url, as token segments are written; nullopt for any other byte or length.
std::optional<std::string> Base64URLDecode(std::string_view in) {
  // One character beyond a multiple of four carries 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64URLValue(c);
    if (v < 0) return std::nullopt;
    // `bits` counts the low bits of `acc` not yet written out; older ones shift off the top of the
    // unsigned value harmlessly. For "TWE" (19, 22, 4), two characters give 1238 with 12 bits, and
    // 1238 >> 4 is 77, 'M'. The third makes 10 bits, and 79236 >> 2, masked to a byte, is 97, 'a'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A time claim: absent (nullopt), or an integer number of Unix seconds.
errors::Result<std::optional<int64_t>> TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<int64_t>();
  // Unsigned numbers past INT64_MAX count as no integer rather than wrapping into negative ones.
  bool past = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX};
  if (!it->is_number_integer() || past)
    return Refuse(fmt::format("token claim {} is not an integer", name));
  // The inner optional keeps an absent claim apart from a failed one, so callers test the Result
  // first and then the value.
  return std::optional<int64_t>(it->get<int64_t>());
}

// All three claims are read before any is compared, so a claim of the wrong type is reported even
// when the token has also expired.
errors::Status CheckTimes(const nlohmann::json& claims, int64_t now) {
  auto exp = TimeClaim(claims, "exp");
  if (!exp) return errors::Fail(exp.error());
  auto iat = TimeClaim(claims, "iat");
  if (!iat) return errors::Fail(iat.error());
  auto nbf = TimeClaim(claims, "nbf");
  if (!nbf) return errors::Fail(nbf.error());
  // The second named by `exp` still passes: with exp 1000, now 1000 is accepted and now 1001 gives
  // "token is expired by 1s". `iat` and `nbf` likewise accept their own second.
  if (*exp && now > **exp) return Refuse("token is expired by " + FormatSeconds(now - **exp));
  if (*iat && now < **iat) return Refuse("Token used before issued");
  if (*nbf && now < **nbf) return Refuse("token is not valid yet");
  return {};
}

// The signature segment against the HMAC of "header.payload", compared in constant time.
bool SignatureMatches(std::string_view token, size_t signed_len, std::string_view signature,
                      Method method, std::string_view key) {
  auto sig = Base64URLDecode(signature);
  if (!sig) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The signed text is the token's prefix up to, but not including, the second dot, so it can be
  // hashed in place without a copy.
  if (HMAC(Digest(method), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(token.data()), signed_len, mac,
           &mac_len) == nullptr) {
    return false;
  }
  // The length test must come first: CRYPTO_memcmp reads mac_len bytes from both sides (32 for
  // HS256) and would run past a shorter signature.
  return sig->size() == mac_len && CRYPTO_memcmp(sig->data(), mac, mac_len) == 0;
}

}  // namespace

Method MethodFromName(std::string_view name) {
  if (name == "HS256") return Method::kHS256;
  if (name == "HS384") return Method::kHS384;
  return Method::kHS512;
}

const char* MethodName(Method method) { return jwt_alg_str(Alg(method)); }

// Hours are the largest unit, so 90000 gives "25h0m0s". For 7384: 7384 / 3600 is 2, the remaining
// 184 seconds hold 3 minutes, and 4 are left, giving "2h3m4s".
std::string FormatSeconds(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

errors::Result<std::string> Sign(const nlohmann::json& claims, Method method,
                                 std::string_view key) {
  if (!claims.is_object()) return Refuse("claims must be a JSON object");
  // libjwt refuses an empty HMAC key; say so in the signer's own words.
  if (key.empty()) return Refuse("key is invalid");
  jwt_t* raw = nullptr;
  // These libjwt calls return an errno value instead of setting errno, so `rc` goes straight to
  // strerror.
  if (int rc = jwt_new(&raw); rc != 0) return Refuse(fmt::format("jwt_new: {}", std::strerror(rc)));
  JwtPtr token(raw);
  std::string grants = claims.dump();
  if (int rc = jwt_add_grants_json(token.get(), grants.c_str()); rc != 0) {
    return Refuse(fmt::format("jwt_add_grants_json: {}", std::strerror(rc)));
  }
  if (int rc =
          jwt_set_alg(token.get(), Alg(method), reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
      rc != 0) {
    return Refuse(fmt::format("jwt_set_alg: {}", std::strerror(rc)));
  }
  // jwt_encode_str signals failure by a null result, with the reason in errno. Clearing it first
  // keeps an older, unrelated error out of the message; EINVAL stands in when no reason was set.
  errno = 0;
  CharPtr text(jwt_encode_str(token.get()));
  if (!text)
    return Refuse(fmt::format("jwt_encode_str: {}", std::strerror(errno ? errno : EINVAL)));
  return std::string(text.get());
}

errors::Result<nlohmann::json> Verify(std::string_view token, std::string_view key, int64_t now) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" leaves `second` at npos and "a.b.c.d" has a third. From
  // here on `second` is also the length of the signed text.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Refuse("token contains an invalid number of segments");
  }
  auto header_text = Base64URLDecode(token.substr(0, first));
  if (!header_text) return Refuse("token header is not valid base64url");
  // Header and claims are parsed under the nesting limit of every outside document.
  auto parsed_header = base::ParseJSON(*header_text);
  if (!parsed_header || !parsed_header->is_object())
    return Refuse("token header is not a JSON object");
  const nlohmann::json& header = *parsed_header;
  // The key is handed out for the HMAC methods only: "none", RSA, ECDSA and unknown names are
  // refused before any signature work.
  auto alg = header.find("alg");
  // Stays empty when `alg` is missing, is not a string or is not an accepted name, so all three
  // cases end in the same refusal.
  std::optional<Method> method;
  if (alg != header.end() && alg->is_string()) method = HeaderMethod(alg->get<std::string>());
  if (!method) return Refuse(kInvalidMethodText);
  if (key.empty()) return Refuse("key is invalid");
  if (!SignatureMatches(token, second, token.substr(second + 1), *method, key)) {
    return Refuse("signature is invalid");
  }

  // jwt_decode expects a terminated C string, which a string_view does not guarantee.
  std::string text(token);
  jwt_t* raw = nullptr;
  int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
  // Takes ownership before `rc` is looked at, so whatever the decoder left in `raw` is freed on
  // the failure path too.
  JwtPtr decoded(raw);
  if (rc != 0 || !decoded) return Refuse(fmt::format("token is malformed: {}", std::strerror(rc)));
  // The header has now been read by two JSON parsers; libjwt must have found the same algorithm as
  // the one whose HMAC was checked above.
  if (jwt_get_alg(decoded.get()) != Alg(*method)) return Refuse(kInvalidMethodText);
  CharPtr grants(jwt_get_grants_json(decoded.get(), nullptr));
  // When libjwt gives no claims text, the default Result holds no JSON object, so the next line
  // refuses it as well.
  auto claims = grants ? base::ParseJSON(grants.get()) : errors::Result<nlohmann::json>();
  if (!claims || !claims->is_object()) return Refuse("token claims are not a JSON object");
  // Times come last, so a token is called expired only after its signature has matched.
  if (auto st = CheckTimes(*claims, now); !st) return errors::Fail(st.error());
  return claims;
}

}  // namespace auth::jwt
