// Hash slots, redirection parsing, the CLUSTER SLOTS map and address splitting.
#include "service/redisdb/slots.h"

#include <gtest/gtest.h>

#include "tests/service/redisdb/replies.h"

namespace redisdb {
namespace {

using namespace redisdb::test_replies;

TEST(KeySlotTest, MatchesRedisClusterKeyslot) {
  // The slot is this checksum modulo 16384. 0x31C3 is 12739, already below 16384, so that would
  // also be the slot of "123456789".
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the CRC16/XMODEM check value
  // Expected slots as answered by CLUSTER KEYSLOT of Redis 7.
  struct Case {
    const char* key;
    int slot;
  } cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"foo{bar}{zap}", 5061},         // first tag only
      {"{user1000}.following", 3443},  // tag
      {"user1000", 3443},
      {"foo{}{bar}", 8363},     // empty first tag: the whole key
      {"foo{{bar}}zap", 4015},  // tag "{bar"
      {"", 0},
  };
  // Keys with the same tag must agree: "{user1000}.following" and "user1000" both give 3443, which
  // is what lets related keys share a transaction. The empty key gives 0 because the checksum
  // starts from zero.
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

// Slots run from 0 to 16383, so 16384 is the first one rejected. The error word must open the
// text, hence "ERR MOVED" is no redirection.
TEST(ParseRedirectTest, ReadsMovedAndAsk) {
  struct Case {
    const char* error;
    bool redirect;
    bool ask;
    int slot;
    const char* addr;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1:6381"},
      {"ASK 16383 10.1.2.3:7000", true, true, 16383, "10.1.2.3:7000"},
      {"MOVED 12 :7002", true, false, 12, "192.168.0.9:7002"},  // host of the answering node
      {"MOVED 16384 127.0.0.1:1", false, false, 0, ""},
      {"MOVED x 127.0.0.1:1", false, false, 0, ""},
      {"MOVED 1", false, false, 0, ""},
      {"ERR MOVED 1 h:1", false, false, 0, ""},
      {"TRYAGAIN Multiple keys request during rehashing of slot", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRedirect(RedisResult::Failure(errors::Error::New(c.error)), "192.168.0.9:7000");
    ASSERT_EQ(r.has_value(), c.redirect) << c.error;
    // Rows without a redirection end here; their slot and address columns are only fillers.
    if (!r) continue;
    EXPECT_EQ(r->ask, c.ask) << c.error;
    EXPECT_EQ(r->slot, c.slot) << c.error;
    EXPECT_EQ(r->addr, c.addr) << c.error;
  }
  // The same words in an ordinary string reply are data, for instance a stored value, and must not
  // redirect anything.
  EXPECT_FALSE(ParseRedirect(RedisResult(Str("MOVED 1 h:1")), "h:2"));
  EXPECT_TRUE(IsTryAgain(RedisResult::Failure(errors::Error::New("TRYAGAIN later"))));
}

TEST(ParseClusterSlotsTest, MapsEveryRangeToItsMaster) {
  // Each entry holds the first slot, the last slot, the master and then any replicas. Both bounds
  // are inclusive, so 5460 belongs to the first range and 5461 to the second.
  auto reply = Arr({
      Arr({Int(0), Int(5460), Arr({Str("127.0.0.1"), Int(7001), Str("id1")}),
           Arr({Str("127.0.0.1"), Int(7004), Str("replica")})}),
      Arr({Int(5461), Int(10922), Arr({Str(""), Int(7002), Str("id2")})}),
      // 10923..16383 not served
  });
  auto slots = ParseClusterSlots(reply, "10.0.0.5:7001");
  ASSERT_TRUE(slots) << slots.error().Text();
  // The map has its full size even when ranges are missing, so it can be indexed with any valid
  // slot; an unserved slot reads as an empty address.
  ASSERT_EQ(slots->size(), 16384u);
  EXPECT_EQ((*slots)[0], "127.0.0.1:7001");
  EXPECT_EQ((*slots)[5460], "127.0.0.1:7001");
  EXPECT_EQ((*slots)[5461], "10.0.0.5:7002");  // empty host: the answering node's host
  EXPECT_EQ((*slots)[10922], "10.0.0.5:7002");
  EXPECT_EQ((*slots)[10923], "");
}

TEST(ParseClusterSlotsTest, RejectsMalformedReplies) {
  RedisReply bad[] = {
      Str("x"),
      Arr({Arr({Int(0), Int(5)})}),                                // no master
      Arr({Arr({Int(5), Int(1), Arr({Str("h"), Int(1)})})}),       // start > end
      Arr({Arr({Int(0), Int(16384), Arr({Str("h"), Int(1)})})}),   // slot out of range
      Arr({Arr({Int(0), Int(1), Arr({Str("h"), Str("port")})})}),  // port not integer
  };
  // One bad entry rejects the whole reply with the same message, whichever part of it is
  // malformed.
  for (const auto& reply : bad) {
    auto slots = ParseClusterSlots(reply, "h:1");
    ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error().Text(), "redis: malformed CLUSTER SLOTS reply");
  }
}

// Port 0 and 65536 lie just outside the accepted range of 1 to 65535. Brackets around an IPv6 host
// are removed, and a missing host becomes localhost.
TEST(SplitAddrTest, SplitsHostAndPort) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"[::1]:7000", true, "::1", 7000},
      {":6380", true, "localhost", 6380},
      {"redis.local:1", true, "redis.local", 1},
      {"nohost", false, "", 0},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:12ab", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitAddr(c.addr);
    ASSERT_EQ(hp.has_value(), c.ok) << c.addr;
    if (!hp) {
      // The error quotes the input unchanged, so a wrong setting can be recognised from the
      // message.
      EXPECT_EQ(hp.error().Text(), std::string("redis: invalid address \"") + c.addr + "\"");
      continue;
    }
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
}

}  // namespace
}  // namespace redisdb
