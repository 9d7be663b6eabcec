// The etcd client against the shared etcd of the test environment: key-value calls, prefix reads,
// deadlines, dialling, leases with keep-alive, and watches. Every test works below a prefix of
// its own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/etcd/client.h"
#include "service/util/ids.h"
#include "tests/service/etcd/etcd_test_util.h"
#include "tests/support/test_env.h"

namespace etcd {
namespace {

using etcdtest::EventLog;
using namespace std::chrono_literals;

// Exercises the client against a live server through a fixture that dials a new client and picks a
// random prefix for each test, so that runs sharing the server do not meet each other's keys.
// TearDown deletes what is left below that prefix, so a key written elsewhere is not cleaned up by
// it. Leases, keep-alives and watches report through callbacks, so their tests wait on a log, a
// condition variable or a poll before they compare anything. The EtcdDial tests do without the
// fixture because dialling itself is their subject.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = Client::New(etcdtest::Dial({testsupport::EtcdEndpoint()}, 5));
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    prefix_ = "/driver-test/etcd/" + util::NewUUID() + "/";
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so a failed dial arrives here with
    // a null client_.
    if (!client_) return;
    // One context covers the read and all the deletes, so the whole cleanup shares five seconds.
    auto ctx = base::Context::Background().WithTimeout(5s);
    if (auto kvs = client_->GetPrefix(ctx, prefix_)) {
      for (const auto& kv : *kvs) (void)client_->Delete(ctx, kv.key);
    }
  }
  // Each call starts a new deadline, so the five seconds bound one client call and not the whole
  // test.
  base::Context Ctx() { return base::Context::Background().WithTimeout(5s); }

  std::shared_ptr<Client> client_;
  std::string prefix_;
};

TEST_F(EtcdClientTest, PutGetDeleteRoundTrip) {
  auto key = prefix_ + "k";
  ASSERT_TRUE(client_->Put(Ctx(), key, "v1"));
  ASSERT_TRUE(client_->Put(Ctx(), key, "v2"));
  auto got = client_->Get(Ctx(), key);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->key, key);
  EXPECT_EQ((*got)->value, "v2");
  // The key was put without a lease, which reads back as lease id 0.
  EXPECT_EQ((*got)->lease, 0);

  ASSERT_TRUE(client_->Delete(Ctx(), key));
  // A missing key is a successful call holding an empty optional, so the result and its content
  // are checked separately.
  got = client_->Get(Ctx(), key);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(client_->Delete(Ctx(), key)) << "deleting a missing key is not an error";
}

TEST_F(EtcdClientTest, GetPrefixReturnsOnlyThePrefixInAscendingKeyOrder) {
  // The keys go in unsorted. Order is by bytes, not by number or path depth: "a/10" comes before
  // "a/2" because '1' is less than '2'.
  for (const char* k : {"b", "a/2", "c", "a", "a/10", "\x7f"}) {
    ASSERT_TRUE(client_->Put(Ctx(), prefix_ + k, std::string("v-") + k));
  }
  // A sibling that shares the prefix text without its trailing slash stays out.
  auto sibling = prefix_.substr(0, prefix_.size() - 1) + "0";
  // '0' (0x30) directly follows '/' (0x2f), so this key is exactly the exclusive end of the prefix
  // range. A range that included its end would return it.
  ASSERT_TRUE(client_->Put(Ctx(), sibling, "x"));

  // The result is asserted only after the sibling is deleted: a failed ASSERT leaves the test, and
  // TearDown's prefix does not cover that key.
  auto kvs = client_->GetPrefix(Ctx(), prefix_);
  (void)client_->Delete(Ctx(), sibling);
  ASSERT_TRUE(kvs) << kvs.error().Text();
  std::vector<std::string> keys;
  for (const auto& kv : *kvs) {
    keys.push_back(kv.key.substr(prefix_.size()));
    EXPECT_EQ(kv.value, "v-" + keys.back());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/10", "a/2", "b", "c", "\x7f"}));

  auto none = client_->GetPrefix(Ctx(), prefix_ + "nothing/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EtcdClientTest, CallsHonourTheContext) {
  // A negative timeout puts the deadline in the past, so the outcome does not depend on how fast
  // the server answers.
  auto expired = base::Context::Background().WithTimeout(-1s);
  auto put = client_->Put(expired, prefix_ + "k", "v");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Text().find("context deadline exceeded"), std::string::npos)
      << put.error().Text();

  auto [cancelled, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto get = client_->GetPrefix(cancelled, prefix_);
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().Text().find("context canceled"), std::string::npos) << get.error().Text();
}

TEST(EtcdDial, FailsAfterTheDialTimeoutWhenNothingListens) {
  int closed = testsupport::FreePort();
  auto started = std::chrono::steady_clock::now();
  auto client = Client::New(etcdtest::Dial({"127.0.0.1:" + std::to_string(closed)}, 1));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Text().find("context deadline exceeded"), std::string::npos)
      << client.error().Text();
  // A refused connection must not end the dial early. The floor leaves 100 ms of slack under the
  // one-second timeout.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s) << "the dial must end near its one-second bound";
}

TEST(EtcdDial, ConnectsThroughAnyOfTheEndpoints) {
  int closed = testsupport::FreePort();
  // The dead endpoint is listed first, so the dial succeeds only if one failing address does not
  // fail the whole list.
  auto client = Client::New(etcdtest::Dial(
      {"http://127.0.0.1:" + std::to_string(closed), "http://" + testsupport::EtcdEndpoint()}, 5));
  ASSERT_TRUE(client) << client.error().Text();
  auto got = (*client)->Get(base::Context::Background().WithTimeout(5s), "/driver-test/none");
  // Only the success of the call matters here; whether the key exists is not checked.
  EXPECT_TRUE(got) << got.error().Text();
}

TEST_F(EtcdClientTest, KeepAliveHoldsTheKeyUntilStoppedThenItExpires) {
  auto lease = client_->Grant(Ctx(), 2);
  ASSERT_TRUE(lease) << lease.error().Text();
  // The server may grant a longer time to live than requested, hence no exact comparison.
  EXPECT_GE(lease->ttl, 2);
  auto key = prefix_ + "leased";
  ASSERT_TRUE(client_->Put(Ctx(), key, "v", lease->id));
  // Atomic because the lost callback may run on another thread than the test.
  std::atomic<int> lost{0};
  auto sub = client_->KeepAlive(*lease, [&](const errors::Error&) { ++lost; });
  ASSERT_TRUE(sub) << sub.error().Text();

  std::this_thread::sleep_for(3500ms);  // well past the 2-second time to live
  auto got = client_->Get(Ctx(), key);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value()) << "the renewed key expired";
  EXPECT_EQ((*got)->lease, lease->id);

  (*sub)->Stop();
  // Expiry counts from the last renewal, which may come just before Stop, so the key may stay for
  // a full time to live. The poll allows for that and for the server's own delay.
  EXPECT_TRUE(etcdtest::Eventually(
      [&] {
        auto g = client_->Get(Ctx(), key);
        return g && !g->has_value();
      },
      5s))
      << "the key outlived its lease after renewal stopped";
  EXPECT_EQ(lost, 0) << "a stopped keep-alive is not reported lost";
}

TEST_F(EtcdClientTest, RevokedLeaseIsReportedLostOnce) {
  auto lease = client_->Grant(Ctx(), 10);
  ASSERT_TRUE(lease);
  auto key = prefix_ + "revoked";
  ASSERT_TRUE(client_->Put(Ctx(), key, "v", lease->id));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  auto sub = client_->KeepAlive(*lease, [&](const errors::Error& why) {
    std::lock_guard lock(mu);
    reports.push_back(why.Text());
    cv.notify_all();
  });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(client_->Revoke(Ctx(), lease->id));
  auto got = client_->Get(Ctx(), key);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value()) << "revoking deletes the lease's keys";

  std::unique_lock lock(mu);
  // Renewal is due every third of the 10 s time to live; the report comes with the next one.
  ASSERT_TRUE(cv.wait_for(lock, 8s, [&] { return !reports.empty(); })) << "no lost report";
  // The report has to name the lease, since its id is what tells one lost lease from another.
  EXPECT_NE(reports[0].find(std::to_string(lease->id)), std::string::npos) << reports[0];
  // The callback needs mu to record a report. Sleeping with the lock held would keep a duplicate
  // out of the list, and the size check below would miss it.
  lock.unlock();
  std::this_thread::sleep_for(1s);
  lock.lock();
  EXPECT_EQ(reports.size(), 1u);

  // Unlike deleting a missing key, revoking a lease that is gone is an error.
  auto again = client_->Revoke(Ctx(), lease->id);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("lease not found"), std::string::npos)
      << again.error().Text();
}

TEST_F(EtcdClientTest, CloseEndsTheClient) {
  auto lease = client_->Grant(Ctx(), 5);
  ASSERT_TRUE(lease);
  auto sub = client_->KeepAlive(*lease, [](const errors::Error&) {});
  ASSERT_TRUE(sub);
  EventLog log;
  auto watch = client_->WatchPrefix(prefix_, log.Callback());
  ASSERT_TRUE(watch);

  // Close is called while a keep-alive and a watch are still active, so it has to cope with both.
  ASSERT_TRUE(client_->Close());
  auto get = client_->Get(Ctx(), prefix_ + "k");
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().Text().find("client is closed"), std::string::npos) << get.error().Text();
  EXPECT_FALSE(client_->KeepAlive(*lease, [](const errors::Error&) {}));
  EXPECT_FALSE(client_->WatchPrefix(prefix_, log.Callback()));
  EXPECT_FALSE(client_->Close()) << "a second close reports the client already closed";
  (*sub)->Stop();
  (*watch)->Stop();

  auto fresh = Client::New(etcdtest::Dial({testsupport::EtcdEndpoint()}, 5));
  ASSERT_TRUE(fresh);
  // This succeeds only if the lease still exists, so Close must leave leases on the server. It has
  // to happen within the five-second time to live, as nothing renews the lease any more.
  ASSERT_TRUE((*fresh)->Revoke(Ctx(), lease->id));
  client_ = *fresh;  // for TearDown
}

TEST_F(EtcdClientTest, WatchReportsExistingKeysThenChangesInOrder) {
  ASSERT_TRUE(client_->Put(Ctx(), prefix_ + "a", "1"));
  EventLog log;
  auto watch = client_->WatchPrefix(prefix_, log.Callback());
  ASSERT_TRUE(watch) << watch.error().Text();
  // The initial read must be reported before the next puts. Otherwise it could already contain a=3
  // or b=2, and the exact event list below would differ.
  ASSERT_TRUE(log.WaitFor(1)) << log.Dump();

  ASSERT_TRUE(client_->Put(Ctx(), prefix_ + "b", "2"));
  ASSERT_TRUE(client_->Put(Ctx(), prefix_ + "a", "3"));
  ASSERT_TRUE(client_->Delete(Ctx(), prefix_ + "b"));
  ASSERT_TRUE(client_->Put(Ctx(), "/driver-test/elsewhere", "x"));  // outside the prefix
  ASSERT_TRUE(log.WaitFor(4)) << log.Dump();
  // Dump leaves keys without the prefix whole, so an event for the outside key would show up here
  // as an extra entry.
  EXPECT_EQ(log.Dump(prefix_), "put a=1;put b=2;put a=3;delete b;");

  // After Stop no event arrives: a second watch sees a later put, the stopped one does not.
  (*watch)->Stop();
  EventLog control;
  auto second = client_->WatchPrefix(prefix_, control.Callback());
  ASSERT_TRUE(second);
  // Only "a" exists by now, since "b" was deleted. The first event is therefore the whole initial
  // read, and the second can only be the put of "c".
  ASSERT_TRUE(control.WaitFor(1));
  ASSERT_TRUE(client_->Put(Ctx(), prefix_ + "c", "4"));
  ASSERT_TRUE(control.WaitFor(2)) << control.Dump();
  EXPECT_EQ(log.Dump(prefix_), "put a=1;put b=2;put a=3;delete b;");
}

}  // namespace
}  // namespace etcd
