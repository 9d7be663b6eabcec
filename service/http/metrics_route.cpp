// The metrics endpoint and its bearer check.
#include "service/http/metrics_route.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "service/metrics/registry.h"

namespace http {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(const std::string& text) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

void ServeScrape(Context& c, const std::string& token) {
  if (!token.empty() && !BearerMatches(c.Header("Authorization"), token)) {
    c.SetHeader("WWW-Authenticate", "Bearer");
    return c.Write(401, "text/plain; charset=utf-8", "401 Unauthorized\n");
  }
  c.Write(200, metrics::kContentType, metrics::Default().Scrape());
}

}  // namespace

bool BearerMatches(const std::string& authorization, const std::string& token) {
  // The scheme is case-insensitive; what follows it must be the token exactly.
  constexpr std::string_view kScheme = "bearer ";
  bool bearer =
      authorization.size() > kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), authorization.begin(), [](char want, char got) {
        return want == std::tolower(static_cast<unsigned char>(got));
      });
  if (!bearer) return false;
  // Digests of equal length: neither the comparison's time nor its length tells the token.
  Digest given = Sha256(authorization.substr(kScheme.size())), wanted = Sha256(token);
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

void RegisterMetrics(Engine& engine, const std::string& path, std::string token) {
  engine.HandleBare("GET", path, [token = std::move(token)](Context& c) { ServeScrape(c, token); });
}

}  // namespace http
