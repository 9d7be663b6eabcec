// Redis, which holds the revoked tokens, killed and started again: token checks answer 401 with
// 100010003 while it is away (never hang, never pass unchecked), the routes that need no token
// keep answering, and checks pass again on their own once it is back. The same for one master of
// a Redis Cluster: its loss is reported on the requests it fails, not fatal to the service.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/driver_sim_process.h"
#include "tests/faults/faults_fixture.h"
#include "tests/support/test_env.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RedisFaultsTest : public FaultsFixture {
 protected:
  // A request that needs its token checked, and how long its answer took.
  e2e::CallResult Checked(Clock::duration* took = nullptr) {
    const auto start = Clock::now();
    auto r = Call("GET", "/driver/driver/list");
    if (took) *took = Clock::now() - start;
    return r;
  }
  // A request without a token, which no token check stands in the way of.
  long Anonymous() {
    return Call("GET", "/driver/driver/list", nullptr, {{"Authorization", ""}}).status;
  }

  // Stops `server`, checks the service while it is away, starts it again and checks recovery.
  void CheckOutageOf(const std::string& server) {
    ASSERT_EQ(Checked().status, 200);
    PrivateServers::Halt(server);
    ASSERT_FALSE(HasFatalFailure());
    // The first checks may still find the server's slots answered elsewhere (a cluster notices a
    // lost master after its node timeout); within that time every check fails.
    e2e::CallResult away;
    EXPECT_TRUE(e2e::simproc::Eventually([&] { return (away = Checked()).status == 401; }, 30s))
        << away.body;
    for (int i = 0; i < 5; ++i) {
      Clock::duration took{};
      away = Checked(&took);
      EXPECT_EQ(away.status, 401) << away.body;
      EXPECT_EQ(away.json.value("code", int64_t{0}), 100010003) << away.body;
      EXPECT_LT(took, kAnswerBound);
      EXPECT_EQ(Anonymous(), 200);
    }
    PrivateServers::Resume();
    ASSERT_FALSE(HasFatalFailure());
    e2e::CallResult back;
    EXPECT_TRUE(e2e::simproc::Eventually([&] { return (back = Checked()).status == 200; }, 40s))
        << back.body << "\n"
        << ServiceOutput();
    EXPECT_TRUE(ServiceProcess().Running());
  }
};

TEST_P(RedisFaultsTest, TokenChecksFailClearlyWhileRedisIsAwayAndRecoverAfter) {
  CheckOutageOf("redis");
}

INSTANTIATE_TEST_SUITE_P(SQLite, RedisFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

class RedisClusterFaultsTest : public RedisFaultsTest {
 protected:
  std::string MoreServers() const override { return "cluster"; }
  std::string ExtraConfig() const override {
    std::string addrs;
    for (const auto& a : testsupport::RedisClusterAddrs()) addrs += (addrs.empty() ? "" : ", ") + a;
    return "App:\n  Redis:\n    Type: cluster\n    Addrs: [" + addrs + "]\n";
  }
};

TEST_P(RedisClusterFaultsTest, OneMasterDownIsReportedNotFatal) {
  CheckOutageOf("cluster:" + std::to_string(PrivateServers::ClusterPort(1)));
}

INSTANTIATE_TEST_SUITE_P(SQLite, RedisClusterFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
