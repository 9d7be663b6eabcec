// Unit tests of the etcd client's pure parts: endpoint forms, prefix ranges, the callback gate,
// and the failure without endpoints.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "service/etcd/client.h"
#include "service/etcd/conn.h"
#include "service/etcd/gate.h"

namespace etcd::internal {
namespace {

// Checks the parts of the client that need no server. Parsing must reduce an endpoint to host and
// port or quote the bad input, a prefix must become a key range with an exclusive end, and the
// gate must let no callback run once Stop has returned. The gate tests use threads, ordered by
// promises and futures.
TEST(ParseEndpoint, AcceptsPlainAndHttpForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto c :
       {Case{"127.0.0.1:2379", "127.0.0.1:2379"}, Case{"http://localhost:2379", "localhost:2379"},
        Case{"http://[::1]:2379/", "[::1]:2379"}, Case{"[fd00::2]:12379", "[fd00::2]:12379"}}) {
    auto got = ParseEndpoint(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseEndpoint, RejectsOtherSchemesAndMissingPorts) {
  for (const char* in :
       {"https://h:2379", "unix:///run/etcd.sock", "localhost", "h:", ":2379", "h:port", "[::1]"}) {
    auto got = ParseEndpoint(in);
    ASSERT_FALSE(got) << in;
    EXPECT_NE(got.error().Text().find(in), std::string::npos) << got.error().Text();
  }
}

TEST(PrefixEnd, IncrementsTheLastByteThatCanBeIncremented) {
  EXPECT_EQ(PrefixEnd("/microservices/"), "/microservices0");
  EXPECT_EQ(PrefixEnd("abc"), "abd");
  // Trailing 0xff bytes cannot be raised, so they are dropped and the byte before them goes up:
  // 'a' becomes 'b'.
  EXPECT_EQ(PrefixEnd(std::string("a\xff\xff")), "b");
  // No byte can be raised here. A single zero byte as range end means "no upper bound" to etcd.
  EXPECT_EQ(PrefixEnd(std::string("\xff\xff")), std::string(1, '\0'));
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
  // etcd does not accept an empty key, so the range over all keys starts at a zero byte.
  EXPECT_EQ(PrefixStart(""), std::string(1, '\0'));
}

TEST(ClientNew, FailsWithoutEndpoints) {
  auto client = Client::New(Settings{});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), kErrNoEndpoints);
}

TEST(CallbackGate, StopWaitsForTheRunningCallbackAndBlocksLaterOnes) {
  CallbackGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    gate.Run([&] {
      entered.set_value();
      release.get_future().wait();
      finished = true;
    });
  });
  // Without this wait Stop could come first, and Run would then refuse the callback.
  entered.get_future().wait();
  auto stopper = std::async(std::launch::async, [&] {
    gate.Stop();
    return finished.load();
  });
  // A timeout is the expected result: Stop must still be blocked while the callback waits for
  // release.
  EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(stopper.get()) << "Stop returned while the callback was still running";
  runner.join();
  bool ran = false;
  EXPECT_FALSE(gate.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(CallbackGate, StopFromInsideTheCallbackReturnsAtOnce) {
  CallbackGate gate;
  auto done = std::async(std::launch::async, [&] { return gate.Run([&] { gate.Stop(); }); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Run reports whether the callback ran, so it returns true even though the gate was stopped
  // meanwhile.
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(gate.Stopped());
}

}  // namespace
}  // namespace etcd::internal
