// Hand-made tokens for the verifier's tests: any header, any claims, any signature.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace authtest {

inline std::string Base64URL(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(value >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 0x3F]);
  return out;
}

inline std::string Base64URLDecode(const std::string& in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// The base64url HMAC of `signing` ("<header>.<claims>") under `key`.
inline std::string Signature(const std::string& signing, const EVP_MD* digest,
                             const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return Base64URL(std::string(reinterpret_cast<char*>(mac), len));
}

// "<header>.<claims>." followed by the HMAC of `digest` over both under `key` (no signature when
// `digest` is null).
inline std::string MakeToken(const nlohmann::json& header, const nlohmann::json& claims,
                             const EVP_MD* digest, const std::string& key) {
  std::string signing = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
  if (digest == nullptr) return signing + ".";
  return signing + "." + Signature(signing, digest, key);
}

// The claims of a token, decoded without any check.
inline nlohmann::json ClaimsOf(const std::string& token) {
  size_t first = token.find('.');
  return nlohmann::json::parse(
      Base64URLDecode(token.substr(first + 1, token.rfind('.') - first - 1)));
}

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Claims as the verifier issues them, valid for an hour.
inline nlohmann::json Claims(const std::string& type, const std::string& project,
                             const std::string& user) {
  int64_t now = Now();
  return {{"exp", now + 3600}, {"iat", now},           {"nbf", now},
          {"sub", user},       {"projectId", project}, {"custom", {{"tokenType", type}}}};
}

inline nlohmann::json Header(const std::string& alg) { return {{"alg", alg}, {"typ", "JWT"}}; }

}  // namespace authtest
