// Against a Redis server of the test's own: the password sent on connect, the bounded wait for
// a pooled connection, and recovery of the pool after the server restarts.
#include <thread>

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
using ::testing::Not;
using ::testing::StartsWith;

class PrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << "redis-server did not start"; }
  itest::PrivateRedis server_;
};

TEST_F(PrivateServerTest, PasswordIsSentOnConnect) {
  Client db(server_.WithPassword(server_.Password()));
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db->Set(Bg(), "k", "v", 0ms).Ok());
  EXPECT_EQ(db->Get(Bg(), "k").Text(), "v");

  struct Case {
    std::string password;
    const char* reply;
  } cases[] = {{"wrong-password", "WRONGPASS"}, {"", "NOAUTH"}};
  for (const auto& c : cases) {
    auto made = NewRedisDB(server_.WithPassword(c.password));
    ASSERT_FALSE(made) << c.reply;
    EXPECT_THAT(made.error().Text(), StartsWith(std::string("Redis客户端Ping错误: ") + c.reply));
    EXPECT_THAT(made.error().Text(), Not(HasSubstr(server_.Password())));
  }
}

// With every connection busy, a call waits for one no longer than its context allows.
TEST_F(PrivateServerTest, WaitForAPooledConnectionEndsWithTheContext) {
  Client one(server_.WithPassword(server_.Password(), 1));
  Client other(server_.WithPassword(server_.Password()));
  ASSERT_TRUE(one.ok() && other.ok());
  RedisResult popped;
  std::thread holder([&] { popped = one->Do(Bg(), {"BLPOP", "list", "0"}); });
  ASSERT_TRUE(itest::Eventually([&] {
    auto info = other->Do(Bg(), {"INFO", "clients"}).Text();
    return info && info->find("blocked_clients:1") != std::string::npos;
  }));
  EXPECT_EQ(one->Get(Bg().WithTimeout(300ms), "k").Err().Text(), "context deadline exceeded");
  ASSERT_TRUE(other->Do(Bg(), {"LPUSH", "list", "x"}).Ok());
  holder.join();
  EXPECT_EQ(popped.Values(), (std::vector<std::optional<std::string>>{"list", "x"}));
  EXPECT_TRUE(one->Get(Bg(), "k").IsNil());  // the connection came back to the pool
}

// Idle connections the server closed are dropped, not handed to the next call.
TEST_F(PrivateServerTest, PoolRecoversAfterServerRestart) {
  Client db(server_.WithPassword(server_.Password()));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Set(Bg(), "before", "1", 0ms).Ok());
  server_.Stop();
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(db->Set(Bg(), "after", "2", 0ms).Ok());  // the first call after the restart
  EXPECT_EQ(db->Get(Bg(), "after").Text(), "2");

  server_.Stop();
  EXPECT_THAT(db->Get(Bg(), "after").Err().Text(),
              StartsWith("dial tcp " + server_.Addr() + ": Connection refused"));
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(db->Get(Bg(), "after").IsNil());  // a fresh server without the old data
}

}  // namespace
}  // namespace redisdb
