// The etcd client against a private etcd that the tests change: authentication with expiring
// tokens, a server that stops answering mid-call, and a server restart under a watch and a
// keep-alive.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "service/etcd/client.h"
#include "tests/service/etcd/etcd_test_util.h"
#include "tests/service/etcd/private_etcd.h"

namespace etcd {
namespace {

using namespace std::chrono_literals;

// Puts the client through server faults, with servers of each test's own, so that killing, pausing
// or locking one disturbs nobody else. Start, Ctl and Pause contain fatal gtest assertions, which
// leave only the helper itself; ASSERT_NO_FATAL_FAILURE around them ends the test too. After a
// kill, calls may fail until the client has reconnected, so the first ones are polled. Each try in
// such a poll makes its own context and thus gets a fresh five seconds.
base::Context Ctx() { return base::Context::Background().WithTimeout(5s); }

TEST(EtcdAuth, AuthenticatesAndRenewsAnExpiredToken) {
  // Simple tokens expire after one idle second.
  etcdtest::PrivateEtcd server({"--auth-token-ttl", "1"});
  ASSERT_NO_FATAL_FAILURE(server.Start());
  ASSERT_NO_FATAL_FAILURE(server.Ctl({"user", "add", "root:s3cret", "--interactive=false"}));
  // etcd refuses to enable authentication before a root user exists, so the order of these two
  // commands matters.
  ASSERT_NO_FATAL_FAILURE(server.Ctl({"auth", "enable"}));

  auto wrong = Client::New(etcdtest::Dial({server.Endpoint()}, 5, "root", "wrong"));
  // Credentials are checked while the client is being created, so a bad password fails New and not
  // some later call.
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("authentication failed"), std::string::npos)
      << wrong.error().Text();
  EXPECT_EQ(wrong.error().Text().find("wrong"), std::string::npos) << "password in an error";

  auto anonymous = Client::New(etcdtest::Dial({server.Endpoint()}, 5));
  // Without a user name New has nothing to authenticate and succeeds; the refusal comes only with
  // the first key-value call.
  ASSERT_TRUE(anonymous);
  auto refused = (*anonymous)->Put(Ctx(), "/k", "v");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("user name is empty"), std::string::npos)
      << refused.error().Text();

  auto client = Client::New(etcdtest::Dial({server.Endpoint()}, 5, "root", "s3cret"));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Put(Ctx(), "/k", "v1"));
  std::this_thread::sleep_for(2500ms);  // the token expires meanwhile
  // The earlier token has timed out, so this call succeeds only if the client obtains a new one
  // without help from the caller.
  auto put = (*client)->Put(Ctx(), "/k", "v2");
  ASSERT_TRUE(put) << put.error().Text();
  auto got = (*client)->Get(Ctx(), "/k");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->value, "v2");
}

TEST(EtcdStalledServer, DeadlineAndCancellationEndACallInFlight) {
  etcdtest::PrivateEtcd server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  // The client must connect before the pause, because a stopped server would not answer the dial.
  // The connection then stays open and calls hang on it.
  auto client = Client::New(etcdtest::Dial({server.Endpoint()}, 5));
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_NO_FATAL_FAILURE(server.Pause());

  auto started = std::chrono::steady_clock::now();
  auto late = (*client)->Get(base::Context::Background().WithTimeout(1s), "/k");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("context deadline exceeded"), std::string::npos)
      << late.error().Text();
  EXPECT_LT(took, 4s);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The init-capture gives the task its own copy of the context. That context has no deadline, so
  // only the cancel can end the call.
  auto put =
      std::async(std::launch::async, [&, ctx = ctx] { return (*client)->Put(ctx, "/k", "v"); });
  // Gives the Put time to get under way, so that the cancel meets a waiting call and not one that
  // has yet to start.
  std::this_thread::sleep_for(200ms);
  cancel();
  ASSERT_EQ(put.wait_for(3s), std::future_status::ready) << "cancel did not end the call";
  auto res = put.get();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("context canceled"), std::string::npos) << res.error().Text();
  server.Resume();
}

TEST(EtcdRestart, WatchAndKeepAliveSurviveAServerRestart) {
  etcdtest::PrivateEtcd server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto client = Client::New(etcdtest::Dial({server.Endpoint()}, 5));
  ASSERT_TRUE(client) << client.error().Text();
  auto& c = **client;

  ASSERT_TRUE(c.Put(Ctx(), "/svc/a", "1"));
  etcdtest::EventLog log;
  auto watch = c.WatchPrefix("/svc/", log.Callback());
  ASSERT_TRUE(watch);
  // The first read must have arrived before the kill, so that the watch has something to carry
  // across the restart.
  ASSERT_TRUE(log.WaitForState({{"a", "1"}}, "/svc/"));

  auto lease = c.Grant(Ctx(), 5);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(c.Put(Ctx(), "/leased", "v", lease->id));
  std::atomic<int> lost{0};
  auto sub = c.KeepAlive(*lease, [&](const errors::Error&) { ++lost; });
  ASSERT_TRUE(sub);

  server.Kill();
  // The restart reuses the ports and the data directory, so the endpoint, the keys and the lease
  // are still there.
  ASSERT_NO_FATAL_FAILURE(server.Start());
  // Changes made after the restart reach the watch, whether through its fresh read or its
  // re-established stream.
  ASSERT_TRUE(etcdtest::Eventually([&] { return bool(c.Put(Ctx(), "/svc/b", "2")); }, 10s));
  ASSERT_TRUE(c.Delete(Ctx(), "/svc/a"));
  // The final state is compared, not the event list, because a fresh read may repeat keys. From
  // a=1, the put of "b" and the removal of "a" must leave just b=2.
  EXPECT_TRUE(log.WaitForState({{"b", "2"}}, "/svc/")) << log.Dump("/svc/");

  // Renewal resumed on a new stream: the lease outlives its 5 seconds after the restart.
  std::this_thread::sleep_for(6s);
  auto got = c.Get(Ctx(), "/leased");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->has_value()) << "the lease was not renewed after the restart";
  // A broken renewal stream alone does not count as a lost lease.
  EXPECT_EQ(lost, 0);
}

TEST(EtcdFailover, CallsMoveToAnotherEndpointWhenTheirsDies) {
  // Two separate servers stand in for two members of one cluster: what matters here is which
  // endpoint answers.
  etcdtest::PrivateEtcd first;
  etcdtest::PrivateEtcd second;
  ASSERT_NO_FATAL_FAILURE(first.Start());
  ASSERT_NO_FATAL_FAILURE(second.Start());
  auto probe = Client::New(etcdtest::Dial({second.Endpoint()}));
  ASSERT_TRUE(probe);
  // The key exists only on the second server, so its value shows which one answered.
  ASSERT_TRUE((*probe)->Put(Ctx(), "/member", "second"));

  auto client = Client::New(etcdtest::Dial({first.Endpoint(), second.Endpoint()}));
  ASSERT_TRUE(client) << client.error().Text();
  first.Kill();
  std::string answered;
  EXPECT_TRUE(etcdtest::Eventually(
      [&] {
        auto got = (*client)->Get(Ctx(), "/member");
        // A Get that fails, or that finds no key, leaves `answered` empty and the poll goes on.
        if (got && got->has_value()) answered = (*got)->value;
        return !answered.empty();
      },
      10s));
  EXPECT_EQ(answered, "second");
}

}  // namespace
}  // namespace etcd
