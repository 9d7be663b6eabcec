// Outside JSON nested past the depth limit, sent to the running service: tokens whose header or
// claims nest too deep are refused like any token that does not parse, and the service goes on
// answering.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/json_text.h"
#include "tests/e2e/service_fixture.h"
#include "tests/service/auth/token_util.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using nlohmann::json;
using testsupport::HttpRequest;

TEST(JSONDepthE2ETest, TokensNestedPastTheLimitAreRefused) {
  const std::string key = UniqueName("depth-key");
  ServiceConfig cfg;
  cfg.server_name = UniqueName("driver-depth");
  cfg.http_port = testsupport::FreePort();
  cfg.grpc_port = testsupport::FreePort();
  cfg.extra_yaml = "  JWTAuth:\n    SigningMethod: HS256\n    SigningKey: " + key +
                   "\n    Expired: 600\n    RedisPrefix: \"" + cfg.server_name + ":\"\n";
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->Running()) << proc->Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(cfg.http_port) + "/driver/none";
  auto with_token = [&](const std::string& token) {
    return HttpRequest("GET", url, "", {{"Authorization", "Bearer " + token}});
  };

  json deep_claims = authtest::Claims("project", "p1", "u1");
  deep_claims["pad"] = json::parse(Nested(1000));
  // A header is decoded before the signature is checked: a signature is not even needed. (Its
  // depth stays within what fits the server's 64 KiB of request headers.)
  std::string deep_header = authtest::Base64URL(Nested(20000)) + "." +
                            authtest::Base64URL(authtest::Claims("project", "p1", "u1").dump()) +
                            ".c2ln";
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"claims", authtest::MakeToken(authtest::Header("HS256"), deep_claims, EVP_sha256(), key)},
      {"header", deep_header},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = with_token(c.token);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(json::parse(res.body).value("code", 0), 100010001) << res.body;
  }

  // The same claims at an ordinary depth pass the check (and meet the no-route answer).
  json claims = authtest::Claims("project", "p1", "u1");
  claims["pad"] = json::parse(Nested(100));
  auto ok = with_token(authtest::MakeToken(authtest::Header("HS256"), claims, EVP_sha256(), key));
  EXPECT_EQ(ok.status, 404) << ok.body;
  EXPECT_TRUE(proc->Running()) << proc->Output();
}

}  // namespace
}  // namespace e2e
