// The client's operations, pipelines, deadlines, cancellation, closing and concurrent use, run
// through the same cases against the single server and the cluster of the test environment.
#include <atomic>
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
using ::testing::StartsWith;
using Values = std::vector<std::optional<std::string>>;

// The parameter names the mode. Each test runs once per mode with the same body, so whatever it
// does must also be legal on a cluster.
class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    settings_ = GetParam() == "cluster" ? itest::ClusterSettings() : itest::SingleSettings();
    db_ = std::make_unique<Client>(settings_);
    ASSERT_TRUE(db_->ok());
    prefix_ = itest::UniquePrefix();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no usable client to delete with.
    if (!db_ || !db_->ok()) return;
    // Uses a fresh context, so the cleanup works even in tests whose own context has ended.
    // Replies are ignored because many of the keys were never written or are already gone.
    for (const auto& k : keys_) (void)(*db_)->Del(Bg(), {k});  // one by one: any slot
  }
  // A key of this test; keys with the same `tag` share a cluster slot.
  std::string K(const std::string& name, const std::string& tag = "") {
    // With prefix "P:", K("a") gives "P:a" and K("a", "t") gives "P:{P:t}a". Redis Cluster hashes
    // only the text between the braces when there is one, so all keys with tag "t" go to the same
    // slot. The prefix inside the braces gives different tests different tags.
    std::string key = prefix_ + (tag.empty() ? "" : "{" + prefix_ + tag + "}") + name;
    // Recorded when the name is made, not when it is written, so a test that stops half-way still
    // has its keys deleted. The list has no lock: K must be called from the test's own thread
    // only.
    keys_.push_back(key);
    return key;
  }
  RedisDB& db() { return **db_; }

  Settings settings_;
  std::unique_ptr<Client> db_;
  std::string prefix_;
  std::vector<std::string> keys_;
};

TEST_P(ClientTest, StringOperations) {
  auto ctx = Bg();
  // The shared tag is needed by the Exists and Del calls with several keys, which a cluster
  // refuses when the keys lie in different slots.
  const std::string a = K("a", "t"), b = K("b", "t"), missing = K("missing", "t");
  // The length 7 counts v, NUL, three bytes of UTF-8, CR and LF. Without it the string would end
  // at the NUL.
  const std::string binary("v\0\xE4\xB8\xAD\r\n", 7);  // NUL, UTF-8, CRLF: binary-safe
  EXPECT_EQ(db().Set(ctx, a, binary, 0ms).Text(), "OK");
  EXPECT_EQ(db().Set(ctx, b, "2", 0ms).Bool(), true);
  EXPECT_EQ(db().Get(ctx, a).Text(), binary);

  auto none = db().Get(ctx, missing);
  // A missing key is a successful call with a nil answer. The absence turns into an error only
  // when a value is asked for, and IsNil recognises that error.
  EXPECT_TRUE(none.Ok());
  EXPECT_TRUE(none.IsNil());
  EXPECT_TRUE(IsNil(none.Text().error()));

  EXPECT_EQ(db().Exists(ctx, {a, b, missing}).Int(), 2);
  // Del reports the keys it really removed: 2 of the 3 named.
  EXPECT_EQ(db().Del(ctx, {a, b, missing}).Int(), 2);
  EXPECT_EQ(db().Exists(ctx, {a, b}).Int(), 0);
}

TEST_P(ClientTest, ExpirationIsHonoured) {
  auto ctx = Bg();
  const std::string temp = K("temp"), kept = K("kept"), lock = K("lock");
  ASSERT_TRUE(db().Set(ctx, temp, "v", 400ms).Ok());
  ASSERT_TRUE(db().Set(ctx, kept, "v", 0ms).Ok());
  auto ttl = db().Do(ctx, {"PTTL", temp}).Int();
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 0);
  // Some time has passed since the Set, so the remaining time is only bounded: above 0 and at most
  // 400 milliseconds.
  EXPECT_LE(*ttl, 400);
  EXPECT_EQ(db().Do(ctx, {"PTTL", kept}).Int(), -1);  // 0: no expiry

  // SetNX: set once, refused while the key lives, set again after it expired.
  EXPECT_EQ(db().SetNX(ctx, lock, "owner1", 400ms).Bool(), true);
  EXPECT_EQ(db().SetNX(ctx, lock, "owner2", 400ms).Bool(), false);
  EXPECT_EQ(db().SetNX(ctx, kept, "other", 0ms).Bool(), false);
  EXPECT_EQ(db().Get(ctx, lock).Text(), "owner1");

  EXPECT_TRUE(itest::Eventually([&] { return db().Get(ctx, temp).IsNil(); }));
  // Each try is itself the attempt to take the lock. It is refused while "owner1" lives, and the
  // first success ends the polling, so "owner3" is written once.
  EXPECT_TRUE(
      itest::Eventually([&] { return db().SetNX(ctx, lock, "owner3", 0ms).Bool() == true; }));
  EXPECT_EQ(db().Get(ctx, lock).Text(), "owner3");
  // The earlier SetNX on this key was refused and must not have changed its value or given it an
  // expiry.
  EXPECT_EQ(db().Get(ctx, kept).Text(), "v");
}

TEST_P(ClientTest, HashOperations) {
  auto ctx = Bg();
  const std::string h = K("hash"), empty = K("empty");
  EXPECT_EQ(db().HSet(ctx, h, {{"f1", "v1"}, {"f2", "v2"}}).Int(), 2);
  // Overwrites f2 and adds f3, while f1 stays, so HMSet merges into the hash and does not replace
  // it.
  EXPECT_EQ(db().HMSet(ctx, h, {{"f2", "v2b"}, {"f3", "v3"}}).Text(), "OK");
  EXPECT_EQ(db().HGet(ctx, h, "f2").Text(), "v2b");
  EXPECT_TRUE(db().HGet(ctx, h, "nope").IsNil());
  EXPECT_TRUE(db().HGet(ctx, empty, "f1").IsNil());
  // The answer keeps the order and number of the requested fields, with an empty optional standing
  // in for the absent one.
  EXPECT_EQ(db().HMGet(ctx, h, {"f1", "nope", "f3"}).Values(), (Values{"v1", std::nullopt, "v3"}));
  EXPECT_EQ(db().HSetNX(ctx, h, "f1", "other").Bool(), false);
  EXPECT_EQ(db().HSetNX(ctx, h, "f4", "v4").Bool(), true);
  EXPECT_EQ(db().HDel(ctx, h, {"f3", "nope"}).Int(), 1);
  EXPECT_EQ(db().HGetAll(ctx, h).StringMap(),
            (std::map<std::string, std::string>{{"f1", "v1"}, {"f2", "v2b"}, {"f4", "v4"}}));
  // A hash that does not exist reads as an empty map, not as nil, unlike the single-field HGet
  // above.
  EXPECT_EQ(db().HGetAll(ctx, empty).StringMap(), (std::map<std::string, std::string>{}));
}

TEST_P(ClientTest, ErrorReplyIsCarriedInTheResult) {
  auto ctx = Bg();
  const std::string s = K("string");
  ASSERT_TRUE(db().Set(ctx, s, "v", 0ms).Ok());
  // A hash command on a string key makes the server answer with an error, which must be kept apart
  // from a nil answer.
  auto wrong = db().HGet(ctx, s, "f");
  EXPECT_FALSE(wrong.IsNil());
  EXPECT_THAT(wrong.Err().Text(), StartsWith("WRONGTYPE"));
  EXPECT_THAT(wrong.Text().error().Text(), StartsWith("WRONGTYPE"));
  EXPECT_EQ(db().Get(ctx, s).Text(), "v");  // the connection stays in step
}

TEST_P(ClientTest, PipelineAnswersEveryCommandInOrder) {
  auto ctx = Bg();
  auto pipe = db().Pipeline();
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(K("p" + std::to_string(i)));  // many slots
  for (size_t i = 0; i < keys.size(); ++i) {
    // Queueing returns the command's index in the later results: for i = 3 the Set gets 6 and the
    // Get gets 7.
    EXPECT_EQ(pipe.Set(ctx, keys[i], "v" + std::to_string(i), 0ms), 2 * i);
    EXPECT_EQ(pipe.Get(ctx, keys[i]), 2 * i + 1);
  }
  // These two follow the 24 queued commands, so their indices are 24 and 25 and the pipeline holds
  // 26.
  size_t missing = pipe.Get(ctx, K("missing"));
  size_t hset = pipe.HSet(ctx, keys[0], {{"f", "v"}});  // WRONGTYPE
  EXPECT_EQ(pipe.Len(), 2 * keys.size() + 2);

  auto results = pipe.Exec(ctx);
  ASSERT_EQ(results.size(), 2 * keys.size() + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(results[2 * i].Text(), "OK");
    EXPECT_EQ(results[2 * i + 1].Text(), "v" + std::to_string(i));
  }
  EXPECT_TRUE(results[missing].IsNil());
  EXPECT_THAT(results[hset].Err().Text(), StartsWith("WRONGTYPE"));
  // The nil answer at 24 comes before the error at 25, yet the error is returned: a nil does not
  // count as an error here.
  EXPECT_THAT(FirstError(results).Text(), StartsWith("WRONGTYPE"));
  // Exec empties the pipeline, so the second Exec has nothing to send and returns no results.
  EXPECT_EQ(pipe.Len(), 0u);
  EXPECT_TRUE(pipe.Exec(ctx).empty());
}

TEST_P(ClientTest, TxPipelineRunsAsOneTransaction) {
  auto ctx = Bg();
  // One shared tag for all keys, because a transaction runs on a single node and its keys must lie
  // in one slot.
  const std::string a = K("a", "tx"), b = K("b", "tx"), h = K("h", "tx");
  auto tx = db().TxPipeline();
  tx.Set(ctx, a, "1", 0ms);
  tx.Get(ctx, a);
  tx.HGet(ctx, a, "f");  // fails when executed; the others still run
  tx.HSet(ctx, h, {{"f", "v"}});
  tx.Set(ctx, b, "2", 0ms);
  auto results = tx.Exec(ctx);
  // One result per queued command; the replies to the commands that frame the transaction are not
  // among them.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].Text(), "OK");
  EXPECT_EQ(results[1].Text(), "1");
  EXPECT_THAT(results[2].Err().Text(), StartsWith("WRONGTYPE"));
  EXPECT_EQ(results[3].Int(), 1);
  EXPECT_EQ(results[4].Text(), "OK");
  EXPECT_EQ(db().Get(ctx, b).Text(), "2");

  // A command refused while queueing discards the whole transaction.
  const std::string c = K("c", "tx");
  auto aborted = db().TxPipeline();
  aborted.Set(ctx, c, "3", 0ms);
  aborted.Do(ctx, {"NOSUCHCOMMAND", c});
  results = aborted.Exec(ctx);
  ASSERT_EQ(results.size(), 2u);
  // The valid Set reports the abort, while the unknown command keeps the server's own complaint
  // about it.
  EXPECT_THAT(results[0].Err().Text(), StartsWith("EXECABORT"));
  EXPECT_THAT(results[1].Err().Text(), HasSubstr("unknown command"));
  EXPECT_TRUE(db().Get(ctx, c).IsNil());
}

TEST_P(ClientTest, ContextDeadlineEndsABlockedCall) {
  auto ctx = Bg().WithTimeout(300ms);
  // The timeout "0" tells the server to block without limit and nothing pushes to this key, so
  // only the context's 300 ms can end the call.
  auto blocked = db().Do(ctx, {"BLPOP", K("never"), "0"});  // would wait forever
  EXPECT_EQ(blocked.Err().Text(), "context deadline exceeded");
  const std::string k = K("after");
  EXPECT_TRUE(db().Set(Bg(), k, "v", 0ms).Ok());  // the cut connection was not reused
  EXPECT_EQ(db().Get(Bg(), k).Text(), "v");
}

TEST_P(ClientTest, CancellationEndsABlockedCall) {
  auto [ctx, cancel] = Bg().WithCancel();
  std::thread canceller([cancel = cancel] {
    // Gives the BLPOP time to be sent and to block, so the cancellation meets a waiting call and
    // not one that has yet to start.
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto blocked = db().Do(ctx, {"BLPOP", K("never"), "0"});
  canceller.join();
  EXPECT_EQ(blocked.Err().Text(), "context canceled");
  EXPECT_TRUE(db().Ping(Bg()).Ok());
}

TEST_P(ClientTest, EndedContextSendsNothing) {
  const std::string k = K("k");
  // The deadline already lies 1 ms in the past when the call is made.
  auto past = Bg().WithDeadline(base::Context::Clock::now() - 1ms);
  EXPECT_EQ(db().Set(past, k, "v", 0ms).Err().Text(), "context deadline exceeded");
  auto [cancelled, cancel] = Bg().WithCancel();
  cancel();
  EXPECT_EQ(db().Set(cancelled, k, "v", 0ms).Err().Text(), "context canceled");
  auto pipe = db().Pipeline();
  pipe.Set(cancelled, k, "v", 0ms);
  // Queueing with an ended context is accepted; the error appears in the command's result after
  // Exec.
  EXPECT_EQ(pipe.Exec(cancelled)[0].Err().Text(), "context canceled");
  // Read with a live context: nil proves that none of the three attempts reached the server.
  EXPECT_TRUE(db().Get(Bg(), k).IsNil());
}

TEST_P(ClientTest, ClosedClientRefusesCalls) {
  // A client of its own, because closing db_ would leave TearDown unable to delete the keys.
  Client other(settings_);
  ASSERT_TRUE(other.ok());
  // Shows that the client worked before, so the refusals below come from closing it.
  ASSERT_TRUE(other->Ping(Bg()).Ok());
  other.Cleanup();
  EXPECT_EQ(other->Get(Bg(), K("k")).Err().Text(), "redis: client is closed");
  // A closed client still hands out a pipeline that accepts commands; the refusal comes as the
  // result of each command.
  auto pipe = other->Pipeline();
  pipe.Get(Bg(), K("k"));
  EXPECT_EQ(pipe.Exec(Bg())[0].Err().Text(), "redis: client is closed");
}

// Many tasks share one client with a small pool: every answer belongs to its own request.
TEST_P(ClientTest, SharedByManyThreads) {
  Settings small = settings_;
  // Twelve threads compete for a pool of three, so connections keep changing hands and a leftover
  // reply would reach the wrong caller.
  small.PoolSize = 3;
  Client shared(small);
  ASSERT_TRUE(shared.ok());
  constexpr int kThreads = 12, kRounds = 25;
  std::atomic<int> wrong{0};
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = K("t" + std::to_string(t)), tag = "t" + std::to_string(t);
    // a and b share this thread's tag. The plain key has none, so on a cluster the pipeline below
    // may have to serve two slots at once.
    const std::string a = K("a", tag), b = K("b", tag);
    threads.emplace_back([&, t, key, a, b] {
      auto ctx = Bg();
      for (int i = 0; i < kRounds; ++i) {
        // Names the thread and the round, for example "3:17", so an answer meant for another
        // thread or left over from an earlier round cannot compare equal.
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        bool ok = shared->Set(ctx, key, v, 0ms).Ok() && shared->Get(ctx, key).Text() == v &&
                  shared->HSet(ctx, a, {{"f", v}}).Ok() && shared->HGet(ctx, a, "f").Text() == v;
        auto pipe = shared->Pipeline();
        pipe.Get(ctx, key);
        pipe.HGet(ctx, a, "f");
        auto piped = pipe.Exec(ctx);
        ok = ok && piped[0].Text() == v && piped[1].Text() == v;
        auto tx = shared->TxPipeline();
        tx.Set(ctx, b, v, 0ms);
        tx.Get(ctx, b);
        auto txr = tx.Exec(ctx);
        // The Get runs inside the transaction after the Set, so it must already see this round's
        // value.
        ok = ok && txr[1].Text() == v;
        if (!ok) {
          ++wrong;
          // A later failure of the same thread overwrites an earlier one. The text can stay empty
          // when the answers were wrong without any command failing, so the verdict rests on
          // `wrong`.
          errors[t] = FirstError(piped) ? FirstError(piped).Text() : FirstError(txr).Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << ::testing::PrintToString(errors);
}

// The value serves both as the suffix of the test name and as the mode that SetUp compares with
// "cluster".
INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, ::testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace redisdb
