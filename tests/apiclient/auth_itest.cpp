// The token cache and the per-call credential against platform-sim: one fetch for concurrent
// callers, a new fetch after expiry, forwarded tokens, project keys, fetch failures.
#include <thread>

#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "tests/apiclient/platform_sim.h"

namespace apiclient {
namespace {

using simtest::Json;

// Runs the client against a simulated platform and judges its token handling by the calls the
// simulator recorded. Each test builds an Env, which starts a simulator and connects a client to
// it through etcd, then makes GetUser calls and counts the token fetches and user lookups that
// arrived. The recorded headers show which token and project travelled with a call. This fixture
// holds the one user the tests ask for.
const Json kUsers = {{"users", {{{"id", "u1"}, {"name", "alice"}}}}};

// Owns one simulator and one client. The simulator's tag goes into the client's configuration, and
// `adjust` runs after the defaults are filled in, so a test can override single settings. Tests
// assert sim.ready() themselves before the first call.
struct Env {
  explicit Env(Json fixture, std::function<void(config::APISection&)> adjust = {})
      : sim(std::move(fixture), simtest::UniqueTag()) {
    etcd = simtest::Etcd();
    auto cfg = simtest::ApiConfig(sim.tag());
    if (adjust) adjust(cfg);
    auto made = NewClient(etcd, cfg);
    // EXPECT rather than ASSERT, because googletest's fatal assertions return from the function
    // and cannot be used in a constructor.
    EXPECT_TRUE(made.has_value());
    if (made) std::tie(client, cleanup) = *made;
  }
  // The client is shut down before the etcd connection it was made with is closed. The checks
  // cover an Env whose client or connection was never made.
  ~Env() {
    if (cleanup) cleanup();
    if (etcd) (void)etcd->Close();
  }
  // Declared first and so destroyed last: the simulator outlives the client that talks to it.
  simtest::PlatformSim sim;
  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<Client> client;
  util::Cleanup cleanup;
};

TEST(AuthTest, ConcurrentCallersShareOneFetch) {
  Env env(simtest::Fixture(kUsers));
  ASSERT_TRUE(env.sim.ready());
  std::vector<std::thread> threads;
  // Atomic because eight threads increment it; it is read after the joins.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (env.client->GetUser(base::Context(), "p", "u1").has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // No token is cached when the threads start, so they all need one at about the same time, yet a
  // single fetch may reach the platform.
  EXPECT_EQ(env.sim.CallsOf("/spm.UserService/GetToken").size(), 1u);
  // Every call carried the one token.
  auto calls = env.sim.CallsOf("/core.UserService/Get");
  // Fatal, because with an empty list the loop below would compare nothing and pass.
  ASSERT_EQ(calls.size(), 8u);
  for (const auto& c : calls) EXPECT_EQ(c["authorization"], calls[0]["authorization"]);
}

TEST(AuthTest, ExpiredTokenIsFetchedAgainOnce) {
  Env env(simtest::Fixture(kUsers, /*ttl_seconds=*/2));
  ASSERT_TRUE(env.sim.ready());
  base::Context ctx;
  ASSERT_TRUE(env.client->GetUser(ctx, "p", "u1").has_value());
  ASSERT_TRUE(env.client->GetUser(ctx, "p", "u1").has_value());
  // The second call falls within the two-second lifetime and reuses the cached token.
  EXPECT_EQ(env.sim.CallsOf("/spm.UserService/GetToken").size(), 1u);
  // Outlasts the two-second lifetime by more than a second, which leaves room for an expiry kept
  // in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(env.client->GetUser(ctx, "p", "u1").has_value()); });
  }
  for (auto& t : threads) t.join();
  // One fetch from the start of the test and one shared by the four threads; a fetch per thread
  // would give five.
  EXPECT_EQ(env.sim.CallsOf("/spm.UserService/GetToken").size(), 2u);
}

TEST(AuthTest, ForwardedAuthorizationFetchesNothing) {
  Env env(simtest::Fixture(kUsers));
  ASSERT_TRUE(env.sim.ready());
  // The context already carries a credential, which must reach the platform unchanged and keep the
  // client from using its own keys.
  auto ctx = GetGrpcContext(base::Context(), Pairs({{"Authorization", "caller-token"}}));
  (void)env.client->GetUser(ctx, "p", "u1");
  EXPECT_TRUE(env.sim.CallsOf("/spm.UserService/GetToken").empty());
  auto calls = env.sim.CallsOf("/core.UserService/Get");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["authorization"], "caller-token");
  EXPECT_EQ(calls[0]["project"], "p");  // the method's project header wins over nothing
}

TEST(AuthTest, ProjectKeysAskCoreWithTheKeysProject) {
  Env env(simtest::Fixture(kUsers), [](config::APISection& cfg) {
    cfg.Type = "project";
    cfg.ProjectId = simtest::kKeyProject;
    cfg.AK = simtest::kProjectAK;
    cfg.SK = simtest::kProjectSK;
  });
  ASSERT_TRUE(env.sim.ready());
  // The call names project "other" while the keys belong to kKeyProject, so the check on the fetch
  // can tell the two apart.
  ASSERT_TRUE(env.client->GetUser(base::Context(), "other", "u1").has_value());
  auto fetches = env.sim.CallsOf("/core.AppService/GetToken");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["project"], simtest::kKeyProject);
  // The fetch itself carries no token, as it is the request that obtains one.
  EXPECT_EQ(fetches[0]["authorization"], "");
  EXPECT_TRUE(env.sim.CallsOf("/spm.UserService/GetToken").empty());
}

TEST(AuthTest, FetchFailuresFailTheCall) {
  struct Case {
    std::function<void(config::APISection&)> adjust;
    const char* want;
  };
  const Case cases[] = {
      {[](config::APISection& c) { c.Type = "robot"; },
       "请求错误, rpc error: code = Unauthenticated desc = 未知ak、sk类型"},
      {[](config::APISection& c) { c.SK = "wrong"; },
       "请求错误, rpc error: code = Unauthenticated desc = 响应不成功, ak或sk错误 unknown access key"},
  };
  for (const auto& c : cases) {
    // A new simulator and client for each case, so no token or recorded call carries over.
    Env env(simtest::Fixture(kUsers), c.adjust);
    ASSERT_TRUE(env.sim.ready());
    auto r = env.client->GetUser(base::Context(), "p", "u1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // The token is fetched ahead of the call, so a failed fetch must leave the user service
    // untouched.
    EXPECT_TRUE(env.sim.CallsOf("/core.UserService/Get").empty());
  }
}

// The token service's answer is an outside document: an expiry that is no 64-bit whole number
// (or a document nested past the limit) fails the fetch instead of becoming an arbitrary expiry.
TEST(AuthTest, TokenAnswersOutsideTheRangeAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string refused =
      "请求错误, rpc error: code = Unauthenticated desc = 解析 token 请求结果错误, ";
  // The values sit around the edge of the rule. 4102444800.0 is a whole number despite its point
  // and passes, while 4102444800.5 is not; 9.3e18 and 18446744073709551615 are whole but exceed
  // the signed 64-bit maximum of about 9.22e18.
  struct Case {
    std::string expires;  // JSON text of expiresAt
    std::string want;     // "" when the call goes through
  } cases[] = {
      {"4102444800", ""},
      {"4102444800.0", ""},
      {"1e300", refused + "expiresAt is not a 64-bit whole number of seconds"},
      {"-1e300", refused + "expiresAt is not a 64-bit whole number of seconds"},
      {"9.3e18", refused + "expiresAt is not a 64-bit whole number of seconds"},
      {"18446744073709551615", refused + "expiresAt is not a 64-bit whole number of seconds"},
      {"4102444800.5", refused + "expiresAt is not a 64-bit whole number of seconds"},
      {deep, refused + "JSON nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the nested case is 200,000 long.
    SCOPED_TRACE(c.expires.substr(0, 40));
    // Joined as text rather than built as Json, so that the number reaches the client spelled
    // exactly as in the table.
    std::string answer =
        R"({"tokenType":"Bearer","accessToken":"fixed","expiresAt":)" + c.expires + "}";
    Json fixture = kUsers;
    // The scripted answer hands out the token "fixed", which the simulator did not issue itself,
    // so the fixture lists it for the cases that go through.
    fixture["staticTokens"] = Json::array({"fixed"});
    fixture["failures"] =
        Json::array({Json{{"method", "/spm.UserService/GetToken"}, {"result", answer}}});
    Env env(simtest::Fixture(fixture));
    ASSERT_TRUE(env.sim.ready());
    auto r = env.client->GetUser(base::Context(), "p", "u1");
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(env.sim.CallsOf("/core.UserService/Get").empty());
  }
}

}  // namespace
}  // namespace apiclient
