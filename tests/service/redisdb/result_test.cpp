// Typed readers of RedisResult and the mapping of transaction replies to their commands.
#include "service/redisdb/result.h"

#include <gtest/gtest.h>

#include "service/redisdb/command.h"
#include "tests/service/redisdb/replies.h"

namespace redisdb {
namespace {

using namespace redisdb::test_replies;

// Builds a result that holds an error instead of a reply, the form in which the readers meet both
// server errors and lost connections.
RedisResult Fail(const char* text) { return RedisResult::Failure(errors::Error::New(text)); }

// A nil reply counts as a successful call, so Ok() alone doesn't tell a caller that a value
// exists. Text and Int turn it into an error that IsNil recognises.
TEST(RedisResultTest, NilIsNoFailureButTextReadsNil) {
  RedisResult nil{Nil()};
  EXPECT_TRUE(nil.Ok());
  EXPECT_TRUE(nil.IsNil());
  auto text = nil.Text();
  ASSERT_FALSE(text);
  EXPECT_TRUE(IsNil(text.error()));
  EXPECT_EQ(text.error().Text(), "redis: nil");
  EXPECT_TRUE(IsNil(nil.Int().error()));
  // SET with NX answers nil when the key already exists, so Bool reads nil as a plain false and
  // not as an error.
  EXPECT_EQ(nil.Bool(), false);
  EXPECT_FALSE(IsNil(errors::Error::New("ERR other")));
  // A default-constructed error is not mistaken for nil either.
  EXPECT_FALSE(IsNil(errors::Error()));
}

TEST(RedisResultTest, FailureReachesEveryReader) {
  RedisResult r = Fail("WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.IsNil());
  // The same text has to come out of each reader unchanged, so callers can look at the server's
  // error whichever reader they use.
  const std::string want = r.Err().Text();
  EXPECT_EQ(r.Text().error().Text(), want);
  EXPECT_EQ(r.Int().error().Text(), want);
  EXPECT_EQ(r.Bool().error().Text(), want);
  EXPECT_EQ(r.Values().error().Text(), want);
  EXPECT_EQ(r.StringMap().error().Text(), want);
  EXPECT_FALSE(IsNil(r.Err()));
}

TEST(RedisResultTest, ScalarReaders) {
  EXPECT_EQ(RedisResult(Str("v")).Text(), "v");
  EXPECT_EQ(RedisResult(Status("OK")).Text(), "OK");
  EXPECT_EQ(RedisResult(Int(-7)).Text(), "-7");
  EXPECT_EQ(RedisResult(Int(42)).Int(), 42);
  EXPECT_EQ(RedisResult(Str("123")).Int(), 123);
  // The whole string must be a number: the leading 12 is not accepted with the x left over.
  EXPECT_EQ(RedisResult(Str("12x")).Int().error().Text(),
            "redis: cannot parse \"12x\" as an integer");
  EXPECT_EQ(RedisResult(Arr({})).Text().error().Text(),
            "redis: unexpected reply type array (want string)");
  // Bool: what SETNX, SET NX, HSETNX and EXISTS answer.
  EXPECT_EQ(RedisResult(Int(1)).Bool(), true);
  EXPECT_EQ(RedisResult(Int(0)).Bool(), false);
  EXPECT_EQ(RedisResult(Status("OK")).Bool(), true);
  // Asserts that there is no value at all, unlike the zero above, which is a valid false. Text
  // other than the known answers is an error.
  EXPECT_FALSE(RedisResult(Str("x")).Bool());
}

TEST(RedisResultTest, ArrayReaders) {
  RedisResult hmget{Arr({Str("a"), Nil(), Int(3)})};
  auto values = hmget.Values();
  ASSERT_TRUE(values);
  // Nil elements keep their position as nullopt, so values still line up with the requested
  // fields, and the integer 3 becomes the text "3".
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"a", std::nullopt, "3"}));

  RedisResult hgetall{Arr({Str("f1"), Str("v1"), Str("f2"), Str("")})};
  // Elements are taken two at a time as field and value. An empty value stays in the map and is
  // not treated as missing.
  EXPECT_EQ(hgetall.StringMap(), (std::map<std::string, std::string>{{"f1", "v1"}, {"f2", ""}}));
  EXPECT_EQ(RedisResult(Arr({Str("f1")})).StringMap().error().Text(),
            "redis: odd number of elements in a field-value reply");
  // One error element fails the whole list here, whereas UnwrapTx hands such an element only to
  // the command it belongs to.
  EXPECT_EQ(RedisResult(Arr({Make(Type::kError, "ERR inner")})).Values().error().Text(),
            "ERR inner");
}

// Replies of WrapTx(cmds) for two commands: [MULTI, queued, queued, EXEC].
TEST(UnwrapTxTest, MapsRepliesToCommands) {
  struct Case {
    const char* name;
    // One entry for each command sent, framing included: four for two commands, or five when
    // ASKING goes first.
    std::vector<RedisResult> raw;
    bool asking;
    std::vector<std::string> want;  // "=<text>" for a reply text, "!<error>" for a failure
  };
  RedisResult queued{Status("QUEUED")};
  RedisResult ok{Status("OK")};
  // A refused frame command or a failed EXEC reaches both commands, but a command refused while
  // queueing keeps its own error. In that case the first command was queued, so it gets the
  // EXECABORT text, and the second gets "unknown command".
  Case cases[] = {
      {"executed",
       {ok, queued, queued, RedisResult(Arr({Status("OK"), Make(Type::kError, "WRONGTYPE bad")}))},
       false,
       {"=OK", "!WRONGTYPE bad"}},
      {"asking prefix",
       {ok, ok, queued, queued, RedisResult(Arr({Str("v"), Int(1)}))},
       true,
       {"=v", "=1"}},
      {"queueing refused one command",
       {ok, queued, Fail("ERR unknown command 'NOPE'"),
        Fail("EXECABORT Transaction discarded because of previous errors.")},
       false,
       {"!EXECABORT Transaction discarded because of previous errors.",
        "!ERR unknown command 'NOPE'"}},
      {"MULTI refused",
       {Fail("ERR MULTI calls can not be nested"), queued, queued, queued},
       false,
       {"!ERR MULTI calls can not be nested", "!ERR MULTI calls can not be nested"}},
      {"ASKING refused",
       {Fail("ERR no"), ok, queued, queued, queued},
       true,
       {"!ERR no", "!ERR no"}},
      {"EXEC aborted (nil)",
       {ok, queued, queued, RedisResult(Nil())},
       false,
       {"!redis: transaction failed", "!redis: transaction failed"}},
      {"connection lost",
       {ok, queued, Fail("redis h:1: i/o timeout"), Fail("redis h:1: i/o timeout")},
       false,
       {"!redis h:1: i/o timeout", "!redis h:1: i/o timeout"}},
      {"short reply",
       {ok, queued},
       false,
       {"!redis: malformed transaction reply", "!redis: malformed transaction reply"}},
  };
  for (const auto& c : cases) {
    // The command count is passed separately because the raw list may be too short to derive it,
    // as in the "short reply" case, where two results stand in for four.
    auto got = UnwrapTx(c.raw, 2, c.asking);
    ASSERT_EQ(got.size(), 2u) << c.name;
    for (size_t i = 0; i < 2; ++i) {
      // Folds value and error into one string, so a single comparison also catches a failure that
      // carries the expected text as a value.
      std::string seen = got[i].Ok() ? "=" + got[i].Text().value() : "!" + got[i].Err().Text();
      EXPECT_EQ(seen, c.want[i]) << c.name << " #" << i;
    }
  }
}

TEST(WrapTxTest, FramesTheCommands) {
  std::vector<Command> cmds{{"SET", "k", "v"}, {"GET", "k"}};
  EXPECT_EQ(WrapTx(cmds, false),
            (std::vector<Command>{{"MULTI"}, {"SET", "k", "v"}, {"GET", "k"}, {"EXEC"}}));
  // ASKING has to precede MULTI, since it covers only the command that follows it; UnwrapTx must
  // get the same flag to skip its reply.
  EXPECT_EQ(WrapTx(cmds, true).front(), Command{"ASKING"});
}

}  // namespace
}  // namespace redisdb
