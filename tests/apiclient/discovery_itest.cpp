// Discovery through the etcd registry: the node filter, instances appearing and disappearing,
// per-service filters and load balancing over several matching instances.
#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/support/test_env.h"

namespace apiclient {
namespace {

using simtest::Json;

const Json kOneUser = {{"users", {{{"id", "u1"}, {"name", "alice"}}}}};
constexpr char kNoInstance[] =
    "请求错误, rpc error: code = Unavailable desc = no instance of service core is available";

struct Made {
  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<Client> client;
  util::Cleanup cleanup;
  ~Made() {
    if (cleanup) cleanup();
    if (etcd) (void)etcd->Close();
  }
};

std::unique_ptr<Made> Make(const config::APISection& cfg, ClientOptions options = {}) {
  auto m = std::make_unique<Made>();
  m->etcd = simtest::Etcd();
  auto made = NewClient(m->etcd, cfg, options);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  if (made) std::tie(m->client, m->cleanup) = *made;
  return m;
}

TEST(DiscoveryTest, InstancesAppearAndDisappear) {
  std::string tag = simtest::UniqueTag();
  // Another simulator with a different tag is registered but never used.
  simtest::PlatformSim other(simtest::Fixture(kOneUser), simtest::UniqueTag());
  ASSERT_TRUE(other.ready());
  auto m = Make(simtest::ApiConfig(tag));
  base::Context ctx;
  auto r = m->client->GetUser(ctx, "p", "u1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kNoInstance);

  auto sim = std::make_unique<simtest::PlatformSim>(simtest::Fixture(kOneUser), tag);
  ASSERT_TRUE(sim->ready());
  EXPECT_TRUE(simtest::Eventually([&] { return m->client->GetUser(ctx, "p", "u1").has_value(); }));

  sim->Stop();
  EXPECT_TRUE(simtest::Eventually([&] {
    auto again = m->client->GetUser(ctx, "p", "u1");
    return !again.has_value() && again.error().Text() == kNoInstance;
  }));
  EXPECT_TRUE(other.Calls().empty());
}

// With an empty filter every instance is used; with a filter an instance needs metadata whose
// every entry the filter holds. A registry namespace of the test's own keeps other engineers'
// instances out.
TEST(DiscoveryTest, NodeFilterOnInstanceMetadata) {
  std::string tag = simtest::UniqueTag();
  std::string ns = "/microservices-" + tag;
  simtest::PlatformSim sim(simtest::Fixture(kOneUser), tag, {"spm", "core"},
                           {"sim=" + tag, "zone=a"}, {"--namespace", ns});
  ASSERT_TRUE(sim.ready());
  base::Context ctx;

  auto open = simtest::ApiConfig(tag);
  open.Metadata.clear();
  EXPECT_TRUE(Make(open, {ns})->client->GetUser(ctx, "p", "u1").has_value());

  auto superset = simtest::ApiConfig(tag);
  superset.Metadata = {{"sim", tag}, {"zone", "a"}, {"rack", "r1"}};
  EXPECT_TRUE(Make(superset, {ns})->client->GetUser(ctx, "p", "u1").has_value());

  auto subset = simtest::ApiConfig(tag);  // {sim: tag} lacks the instance's zone
  auto r = Make(subset, {ns})->client->GetUser(ctx, "p", "u1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kNoInstance);

  auto other_zone = simtest::ApiConfig(tag);
  other_zone.Metadata = {{"sim", tag}, {"zone", "b"}};
  EXPECT_FALSE(Make(other_zone, {ns})->client->GetUser(ctx, "p", "u1").has_value());
}

TEST(DiscoveryTest, PerServiceFilterOverridesMetadata) {
  std::string tag = simtest::UniqueTag();
  simtest::PlatformSim sim(simtest::Fixture(kOneUser), tag);
  ASSERT_TRUE(sim.ready());
  auto cfg = simtest::ApiConfig(tag);
  cfg.Metadata = {{"sim", "nobody"}};
  cfg.Services["spm"].Metadata = {{"sim", tag}};
  cfg.Services["core"].Metadata = {{"sim", tag}};
  cfg.Services["flow"];  // an entry without metadata falls back to Metadata
  auto m = Make(cfg);
  base::Context ctx;
  EXPECT_TRUE(m->client->GetUser(ctx, "p", "u1").has_value());
  auto flows = m->client->QueryFlow(ctx, "p", Json::object());
  ASSERT_FALSE(flows.has_value());
  EXPECT_EQ(flows.error().Text(),
            "请求错误, rpc error: code = Unavailable desc = no instance of service flow is "
            "available");
}

TEST(DiscoveryTest, CallsAreBalancedOverMatchingInstances) {
  std::string tag = simtest::UniqueTag();
  simtest::PlatformSim a(simtest::Fixture(kOneUser), tag);
  simtest::PlatformSim b(simtest::Fixture(kOneUser), tag);
  ASSERT_TRUE(a.ready() && b.ready());
  auto m = Make(simtest::ApiConfig(tag));
  base::Context ctx;
  // Both simulators may take the token call; forwarding a token keeps the count simple.
  auto fwd = GetGrpcContext(ctx, Pairs({{"Authorization", "any"}}));
  auto conn = m->client->CoreClient->Connection();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(simtest::Eventually([&] { return (*conn)->Addresses().size() == 2; }));
  for (int i = 0; i < 10; ++i) (void)m->client->GetUser(fwd, "p", "u1");
  EXPECT_GE(a.CallsOf("/core.UserService/Get").size(), 3u);
  EXPECT_GE(b.CallsOf("/core.UserService/Get").size(), 3u);
}

// Registry records are outside documents: one nested past the limit is ignored like any record
// that does not read, even when its instance fields would match. Were it taken, half of the calls
// would go to its address, where nothing listens.
TEST(DiscoveryTest, RecordsNestedPastTheLimitAreIgnored) {
  std::string tag = simtest::UniqueTag();
  std::string ns = "/microservices-" + tag;
  simtest::PlatformSim sim(simtest::Fixture(kOneUser), tag, {"spm", "core"}, {},
                           {"--namespace", ns});
  ASSERT_TRUE(sim.ready());
  auto etcd = simtest::Etcd();
  std::string dead = "grpc://127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string record = R"({"id":"deep","name":"core","metadata":{"sim":")" + tag +
                       R"("},"endpoints":[")" + dead + R"("],"pad":)" + deep + "}";
  // Existing records are reported in key order: this one before the simulator's.
  const std::string key = ns + "/core/!deep";
  ASSERT_TRUE(etcd->Put(base::Context(), key, record));

  auto m = Make(simtest::ApiConfig(tag), {ns});
  base::Context ctx;
  auto conn = m->client->CoreClient->Connection();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(simtest::Eventually([&] { return !(*conn)->Addresses().empty(); }));
  EXPECT_EQ((*conn)->Addresses().size(), 1u);
  for (int i = 0; i < 4; ++i) {
    auto r = m->client->GetUser(ctx, "p", "u1");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_EQ(sim.CallsOf("/core.UserService/Get").size(), 4u);
  (void)etcd->Delete(base::Context(), key);
  (void)etcd->Close();
}

}  // namespace
}  // namespace apiclient
