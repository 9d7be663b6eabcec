// NewRedisDB: mode selection by Type, the single server using only its first address, and the
// start-up ping failing clearly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/redisdb/redis.h"
#include "tests/service/redisdb/itest_util.h"

namespace redisdb {
namespace {

using namespace std::chrono_literals;
using itest::Bg;
using itest::Client;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binds no server of its own: the address is refused because nothing listens on the port at that
// moment. A call may yield another port than the one before, so a test that needs the address
// again in an expected message has to keep it.
std::string Unreachable() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// Writes and reads keys of many slots; answers how many round trips failed and the last error.
std::pair<int, std::string> WriteAndRead(RedisDB& db, const std::string& prefix) {
  // Counts keys, not calls: a key whose write and read both fail adds one, so the count stays
  // within 0 to 30.
  int failed = 0;
  std::string last;
  for (int i = 0; i < 30; ++i) {
    std::string key = prefix + std::to_string(i);
    auto set = db.Set(Bg(), key, "v", 60s);
    auto got = db.Get(Bg(), key);
    if (!set.Ok() || got.Text() != "v") {
      ++failed;
      // The write's error wins over the read's, and a later failing key overwrites an earlier one.
      last = set.Ok() ? got.Err().Text() : set.Err().Text();
    }
    (void)db.Del(Bg(), {key});
  }
  return {failed, last};
}

TEST(NewRedisDBTest, ClusterTypeInAnyCaseSelectsTheClusterClient) {
  const std::string seed = testsupport::RedisClusterAddrs().front();
  for (const char* type : {"cluster", "Cluster", "CLUSTER"}) {
    Client db(Settings{type, {seed}, "", 0});  // one seed is enough to learn every node
    ASSERT_TRUE(db.ok()) << type;
    auto [failed, last] = WriteAndRead(*db, itest::UniquePrefix());
    EXPECT_EQ(failed, 0) << type << ": " << last;
  }
  // The single-server client on the same node meets the slots other nodes serve.
  for (const char* type : {"", "single", "clusters"}) {
    // "clusters" shows that the type is compared as a whole word and not by its beginning;
    // whatever is not "cluster" gets the single-server client.
    Client db(Settings{type, {seed}, "", 0});
    ASSERT_TRUE(db.ok()) << type;
    auto [failed, last] = WriteAndRead(*db, itest::UniquePrefix());
    // The seed serves part of the slots, so some of the 30 keys succeed and the exact number
    // depends on the random prefix. Only a lower bound can be asserted.
    EXPECT_GT(failed, 0) << type;
    EXPECT_THAT(last, StartsWith("MOVED ")) << type;
  }
}

TEST(NewRedisDBTest, SingleServerUsesOnlyTheFirstAddress) {
  // Kept for both clients, because a second call would generate another prefix and the read would
  // miss the key.
  const std::string prefix = itest::UniquePrefix();
  {
    Client db(Settings{"", {testsupport::RedisAddr(), Unreachable(), Unreachable()}, "", 0});
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Set(Bg(), prefix + "k", "v", 60s).Ok());
  }
  // A separate client with plain settings finds the key, which proves that the write went to the
  // first address.
  Client first(itest::SingleSettings());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Get(Bg(), prefix + "k").Text(), "v");
  (void)first->Del(Bg(), {prefix + "k"});

  // With the order reversed, the reachable server in second place must not rescue the start-up.
  // NewRedisDB is called directly because the Client holder would report the expected failure as a
  // test failure.
  auto made = NewRedisDB(Settings{"", {Unreachable(), testsupport::RedisAddr()}, "", 0});
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Text(), StartsWith("Redis客户端Ping错误: dial tcp 127.0.0.1:"));
}

TEST(NewRedisDBTest, FailsWhenRedisDoesNotAnswer) {
  const std::string down = Unreachable();
  struct Case {
    const char* name;
    Settings settings;
    std::string detail;
  } cases[] = {
      {"single unreachable", {"", {down}, "", 0}, "dial tcp " + down + ": Connection refused"},
      {"cluster unreachable",
       {"cluster", {down, down}, "", 0},
       "dial tcp " + down + ": Connection refused"},
      {"no address", {"", {}, "", 0}, "redis: no address configured"},
      {"no cluster address", {"cluster", {}, "", 0}, "redis: no address configured"},
      {"bad address", {"", {"localhost"}, "", 0}, "redis: invalid address \"localhost\""},
      {"cluster seed without cluster",
       {"cluster", {testsupport::RedisAddr()}, "", 0},
       "cluster support disabled"},
  };
  for (const auto& c : cases) {
    auto made = NewRedisDB(c.settings);
    ASSERT_FALSE(made) << c.name;
    // The prefix is the same for settings that can't even be dialled, such as an empty address
    // list, as for a refused connection; the detail tells them apart.
    EXPECT_THAT(made.error().Text(), StartsWith("Redis客户端Ping错误: ")) << c.name;
    EXPECT_THAT(made.error().Text(), HasSubstr(c.detail)) << c.name;
  }
}

}  // namespace
}  // namespace redisdb
