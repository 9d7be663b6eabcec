// The Driver's six remote calls against real driver clients: what reaches the driver, what comes
// back, every error, answers out of order, late answers, and waits that end with the stream.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "errors/response_error.h"
#include "tests/internal/grpc/link_fixture.h"

namespace linktest {
namespace {

using driverlink::Stream;
using ::testing::ElementsAre;

class DriverCallsTest : public LinkTest {
 protected:
  // The bound starts to run when this is evaluated, so every call takes a fresh context. Five
  // seconds turns a lost answer into a failed expectation instead of a test that hangs.
  static base::Context Ctx(std::chrono::milliseconds bound = 5s) {
    return base::Context::Background().WithTimeout(bound);
  }
};

// Records what reached the driver.
struct Seen {
  // The handler given to Connect writes here while the test body reads, so each method takes the
  // lock.
  std::mutex mu;
  std::vector<driverlink::Request> requests;
  void Add(const driverlink::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Returns a copy, so the caller can inspect the request after the lock is released. At least one
  // request must have been added, because back() on an empty vector is undefined.
  driverlink::Request Last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

TEST_F(DriverCallsTest, EachCallReachesItsStreamWithItsFieldsAndReturnsTheResult) {
  Seen seen;
  // The request is recorded before the reply is sent. Once CallAndWait has returned a result,
  // Last() and Count() therefore already include the request behind it.
  auto client = Connect("s1", [&](const driverlink::Request& r, const driverlink::Reply& reply) {
    seen.Add(r);
    // Outside the schema stream the result is the name of the stream the request came in on,
    // dumped as a quoted JSON string. A run is answered with {"code":200,"result":"run"}, so the
    // value returned to the caller also proves which stream carried it.
    std::string result = r.stream == Stream::kSchema
                             ? R"("schema text")"
                             : nlohmann::json(driverlink::StreamName(r.stream)).dump();
    reply.Send(R"({"code":200,"result":)" + result + "}");
  });

  // The schema call is addressed by a pair instead of the id "s1", yet it has to reach the same
  // client.
  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(Ctx(), {"p1", "modbus"},
                                                                        driver::SchemaRequest());
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  EXPECT_EQ(*schema, "schema text");
  EXPECT_EQ(seen.Last().stream, Stream::kSchema);
  // 32 hexadecimal digits and 4 hyphens make 36 characters. The value differs from call to call,
  // so only its length is compared.
  EXPECT_EQ(seen.Last().request.size(), 36u);  // a UUID

  ASSERT_TRUE(
      driver_->Link()
          .CallAndWait<model::StreamKind::kStart>(Ctx(), "s1", bll::StartMessage(R"({"config":1})"))
          .has_value());
  EXPECT_EQ(seen.Last().stream, Stream::kStart);
  EXPECT_EQ(seen.Last().payload, R"({"config":1})");

  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(), "s1", bll::RunMessage("table", "rec", "serial", R"({"cmd":"on"})"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(*run, "run");
  auto r = seen.Last();
  EXPECT_EQ(r.stream, Stream::kRun);
  EXPECT_EQ(r.table_id, "table");
  EXPECT_THAT(r.ids, ElementsAre("rec"));
  EXPECT_EQ(r.serial_no, "serial");
  EXPECT_EQ(r.payload, R"({"cmd":"on"})");

  // A serial number of its own keeps the check below from passing on the request left over from
  // the run.
  auto tag = driver_->Link().CallAndWait<model::StreamKind::kWriteTag>(
      Ctx(), "s1", bll::RunMessage("table", "rec", "serial2", R"({"tag":1})"));
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "writeTag");
  EXPECT_EQ(seen.Last().serial_no, "serial2");

  // ElementsAre compares order as well as content, so the three ids must arrive in the order
  // given.
  auto batch = driver_->Link().CallAndWait<model::StreamKind::kBatchRun>(
      Ctx(), "s1", bll::BatchRunMessage("table", {"a", "b", "c"}, "serial3", "{}"));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch, "batchRun");
  EXPECT_THAT(seen.Last().ids, ElementsAre("a", "b", "c"));

  // The payload is not JSON and starts with control bytes. It has to arrive byte for byte, which
  // shows that the debug call does not parse or rewrite it.
  auto debug = driver_->Link().CallAndWait<model::StreamKind::kDebug>(
      Ctx(), "s1", bll::DebugMessage("\x01\x02 opaque"));
  ASSERT_TRUE(debug.has_value());
  EXPECT_EQ(*debug, "debug");
  EXPECT_EQ(seen.Last().payload, "\x01\x02 opaque");
  // Six calls made six requests, so none was sent twice.
  EXPECT_EQ(seen.Count(), 6u);
}

// The driver answers every request with the same document; what each call makes of it.
TEST_F(DriverCallsTest, AnswerDocumentsBecomeValuesOrTheirErrors) {
  // One answer document is judged twice: code and text hold for run, write-tag, batch-run and
  // debug, while schema holds for the schema call, which accepts nothing but a string result.
  struct Case {
    std::string answer;
    int64_t code;        // of run, write-tag, batch-run and debug; 0: success
    std::string text;    // their error text, or the result's JSON on success
    std::string schema;  // the schema call's error text, or "=<result>" on success
  };
  // A missing result counts as null, and keys match whatever their case. A code that is a string
  // fails to decode, as does an array, but a bare null decodes and then fails like an answer
  // without code 200, with an empty error text.
  const Case cases[] = {
      {R"({"code":200,"result":null})", 0, "null", "返回数据格式非字符串"},
      {R"({"code":200})", 0, "null", "返回数据格式非字符串"},
      {R"({"code":200,"result":{"a":[1,2]}})", 0, R"({"a":[1,2]})", "返回数据格式非字符串"},
      {R"({"Code":200,"RESULT":"x"})", 0, R"("x")", "=x"},
      {R"({"code":500,"error":"设备离线"})", 130010030, "设备离线", "设备离线"},
      {R"({"code":"200"})", 130010029, "", ""},
      {"not json \xff", 130010029, "", ""},
      {"[1]", 130010029, "", ""},
      {"null", 130010030, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets an id of its own, s0, s1 and so on, so a call by id cannot land on the client
    // of the row before.
    const std::string id = "s" + std::to_string(n++);
    auto client = Connect(id, AnswerWith(c.answer));
    // An ASSERT in here returns from the lambda only. After a failure the remaining calls of the
    // row still run and report under their own names.
    auto check = [&](const errors::Result<nlohmann::json>& got, const char* call) {
      if (c.code == 0) {
        ASSERT_TRUE(got.has_value()) << call << " " << c.answer << ": " << got.error().Text();
        EXPECT_EQ(got->dump(), c.text) << call;
        return;
      }
      ASSERT_FALSE(got.has_value()) << call << " " << c.answer;
      EXPECT_EQ(got.error().Response()->Code, c.code) << call << " " << c.answer;
      // An empty text means "not compared" for a decoding failure, whose wording is left open.
      // With 130010030 it is a real expectation: the answer null must give an empty error text.
      if (!c.text.empty() || c.code == 130010030) {
        EXPECT_EQ(got.error().Text(), c.text) << call;
      }
    };
    check(driver_->Link().CallAndWait<model::StreamKind::kRun>(
              Ctx(), id, bll::RunMessage("t", "r", "n", "{}")),
          "run");
    check(driver_->Link().CallAndWait<model::StreamKind::kWriteTag>(
              Ctx(), id, bll::RunMessage("t", "r", "n", "{}")),
          "writeTag");
    check(driver_->Link().CallAndWait<model::StreamKind::kBatchRun>(
              Ctx(), id, bll::BatchRunMessage("t", {"r"}, "n", "{}")),
          "batchRun");
    check(
        driver_->Link().CallAndWait<model::StreamKind::kDebug>(Ctx(), id, bll::DebugMessage("{}")),
        "debug");
    auto start =
        driver_->Link().CallAndWait<model::StreamKind::kStart>(Ctx(), id, bll::StartMessage("{}"));
    // For start only success or failure is compared, as the table holds no separate expectation
    // for its value.
    EXPECT_EQ(start.has_value(), c.code == 0) << c.answer;

    auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(Ctx(), {"p1", "modbus"},
                                                                          driver::SchemaRequest());
    // The leading "=" marks success and is cut off before comparing: "=x" expects the schema "x".
    // Without the mark the string is the expected error text.
    if (c.schema.starts_with("=")) {
      ASSERT_TRUE(schema.has_value()) << c.answer;
      EXPECT_EQ(*schema, c.schema.substr(1));
    } else {
      ASSERT_FALSE(schema.has_value()) << c.answer;
      EXPECT_EQ(schema.error().Response(), nullptr);  // plain errors
      // These rows have an empty schema text in the table, so only the fixed beginning of the
      // message is compared.
      if (c.code == 130010029) {
        EXPECT_THAT(schema.error().Text(), ::testing::StartsWith("序列化返回值错误, ")) << c.answer;
      } else {
        EXPECT_EQ(schema.error().Text(), c.schema) << c.answer;
      }
    }
    // The next case looks the driver type up again: let this process leave the registry first.
    client.reset();
    ASSERT_TRUE(Eventually([&] { return !Registered(id); }));
  }
}

TEST_F(DriverCallsTest, NoServiceOrNoStreamFailsWithoutSending) {
  Seen seen;
  // The handler records requests and never answers. Only the run stream is opened, so "s1" is a
  // known service that still has no debug or schema stream.
  auto client =
      Connect("s1", [&](const driverlink::Request& r, const driverlink::Reply&) { seen.Add(r); },
              {Stream::kRun});

  auto start = driver_->Link().CallAndWait<model::StreamKind::kStart>(Ctx(), "other",
                                                                      bll::StartMessage("{}"));
  ASSERT_FALSE(start.has_value());
  ExpectCode(start.error(), 130010012, "未找到运行的驱动服务");
  // An unknown "opc" in the pair fails with the same code and text as an unknown service id.
  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(Ctx(), {"p1", "opc"},
                                                                        driver::SchemaRequest());
  ASSERT_FALSE(schema.has_value());
  ExpectCode(schema.error(), 130010012, "未找到运行的驱动服务");

  auto no_stream =
      driver_->Link().CallAndWait<model::StreamKind::kDebug>(Ctx(), "s1", bll::DebugMessage("{}"));
  ASSERT_FALSE(no_stream.has_value());
  ExpectCode(no_stream.error(), 130010026, "服务为空");
  // Here the pair does find the service, and the failure comes from the schema stream that was not
  // opened.
  auto schema_no_stream = driver_->Link().CallAndWait<model::StreamKind::kSchema>(
      Ctx(), {"p1", "modbus"}, driver::SchemaRequest());
  ASSERT_FALSE(schema_no_stream.has_value());
  EXPECT_EQ(schema_no_stream.error().Text(), "服务为空");
  // All four calls failed on lookup, so the handler must not have seen a single request.
  EXPECT_EQ(seen.Count(), 0u);
}

TEST_F(DriverCallsTest, ContextEndsTheWaitAndTheLateAnswerIsDroppedWithoutHoldingTheStream) {
  // The mutex and the vector are declared before the client. Locals are destroyed in reverse
  // order, so the client goes first and its handler cannot touch them afterwards.
  std::mutex mu;
  std::vector<driverlink::Reply> held;  // answered only when the test says so
  auto client = Connect("s1", [&](const driverlink::Request& r, const driverlink::Reply& reply) {
    if (r.payload == "hold") {
      std::lock_guard lock(mu);
      // The reply is copied, which lets the test answer after the handler has returned.
      held.push_back(reply);
      return;
    }
    reply.Send(R"({"code":200,"result":"prompt"})");
  });

  // The payload "hold" makes the handler keep the reply, so only the 100 ms bound can end this
  // wait.
  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(100ms), "s1", bll::RunMessage("t", "r", "n", "hold"));
  ASSERT_FALSE(run.has_value());
  ExpectCode(run.error(), 130010028, "发送grpc请求响应超时");

  auto svc = driver_->Service().GetServiceById("s1");
  ASSERT_TRUE(svc.has_value());
  // Read with no retry loop: the entry has to be removed before CallAndWait returns, not some time
  // later.
  EXPECT_EQ((*svc)->GetRunRequest().Size(), 0u);  // the entry left with the caller
  // The request may reach the driver after the caller gave up; answer it late once it has.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return held.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    held[0].Send(R"({"code":200,"result":"late"})");
  }
  // The late answer was sent on this stream before this request. Getting "prompt" shows that it
  // was neither taken for this call's answer nor left blocking the stream.
  auto next = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(), "s1", bll::RunMessage("t", "r", "n", "again"));
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(*next, "prompt");
}

TEST_F(DriverCallsTest, SchemaWaitEndsWithRequestTimeout) {
  auto client = Connect("s1", nullptr, {Stream::kSchema});  // never answers
  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(
      Ctx(100ms), {"p1", "modbus"}, driver::SchemaRequest());
  ASSERT_FALSE(schema.has_value());
  // The schema call words its timeout differently from the other calls, which report 130010028.
  EXPECT_EQ(schema.error().Text(), "请求超时");
}

TEST_F(DriverCallsTest, ConcurrentRunsGetTheirOwnAnswersWhenTheDriverAnswersInReverse) {
  std::mutex mu;
  std::vector<std::pair<driverlink::Request, driverlink::Reply>> pending;
  auto client = Connect(
      "s1",
      [&](const driverlink::Request& r, const driverlink::Reply& reply) {
        std::lock_guard lock(mu);
        pending.emplace_back(r, reply);
        // Nothing is answered until both requests are here, so each run is still waiting when the
        // other arrives. Runs sent one after the other would never get past this line.
        if (pending.size() < 2) return;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {  // the later one first
          // Each answer echoes the payload of its own request. If A arrives first, the answers go
          // out as "B", then "A", and matching them by arrival order would swap the results.
          it->second.Send(nlohmann::json{{"code", 200}, {"result", it->first.payload}}.dump());
        }
        pending.clear();
      },
      {Stream::kRun});

  // The async policy is needed. A deferred task would start only inside a.get(), and A would then
  // wait alone for a second request until its deadline.
  auto a = std::async(std::launch::async, [&] {
    return driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), "s1", bll::RunMessage("t", "r", "n", "A"));
  });
  auto b = std::async(std::launch::async, [&] {
    return driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), "s1", bll::RunMessage("t", "r", "n", "B"));
  });
  auto got_a = a.get(), got_b = b.get();
  ASSERT_TRUE(got_a.has_value() && got_b.has_value());
  EXPECT_EQ(*got_a, "A");
  EXPECT_EQ(*got_b, "B");
}

TEST_F(DriverCallsTest, UnknownAndRepeatedIdsAreDroppedAndTheFirstAnswerCounts) {
  auto client = Connect("s1",
                        [](const driverlink::Request&, const driverlink::Reply& reply) {
                          // No run waits under this id, so the answer must be dropped without
                          // ending the wait of the real request or disturbing the stream.
                          reply.SendAs("00000000-0000-4000-8000-000000000000",
                                       R"({"code":200,"result":"stray"})");
                          reply.Send(R"({"code":200,"result":"first"})");
                          reply.Send(R"({"code":200,"result":"second"})");
                        },
                        {Stream::kRun});
  // Every pass leaves a surplus "second" behind on the same stream. Repeating the run shows that
  // this leftover is not handed to the next call, which must again get "first".
  for (int i = 0; i < 3; ++i) {
    auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), "s1", bll::RunMessage("t", "r", "n", "{}"));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_EQ(*run, "first");
  }
}

// A request waiting without any deadline ends as soon as its stream goes away, whether the
// driver closes the stream or abandons it; a driver that stays silent is bounded by AnswerWait.
TEST_F(DriverCallsTest, WaitsWithoutDeadlineEndWithTheStreamOrTheAnswerWait) {
  // The context has no deadline, so only the end of the stream can finish the wait promptly. The
  // two passes use different ids, which keeps the second from finding the first one's service.
  for (bool cancel : {false, true}) {
    const std::string id = cancel ? "cancels" : "closes";
    auto client = Connect(id,
                          [cancel](const driverlink::Request&, const driverlink::Reply& r) {
                            cancel ? r.CancelStream() : r.CloseStream();
                          },
                          {Stream::kBatchRun});
    auto batch = driver_->Link().CallAndWait<model::StreamKind::kBatchRun>(
        base::Context::Background(), id, bll::BatchRunMessage("t", {"a"}, "n", "{}"));
    ASSERT_FALSE(batch.has_value());
    ExpectCode(batch.error(), 130010027, "driver stream closed before answering");
  }

  // The short AnswerWait is set only now, so the passes above ran without it. The two calls below
  // have no deadline of their own, and it is these 200 ms that end them.
  Restart({.AnswerWait = 200ms});
  auto silent = Connect("s2", nullptr, {Stream::kStart, Stream::kSchema});
  auto start = driver_->Link().CallAndWait<model::StreamKind::kStart>(
      base::Context::Background(), "s2", bll::StartMessage("{}"));
  ASSERT_FALSE(start.has_value());
  // Running out of AnswerWait gives the same code and text as a passed deadline, so a caller
  // cannot tell the two apart.
  ExpectCode(start.error(), 130010028, "发送grpc请求响应超时");
  auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(
      base::Context::Background(), {"p1", "modbus"}, driver::SchemaRequest());
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().Text(), "请求超时");
}

TEST_F(DriverCallsTest, SendOnAStreamThatEndedFailsAtOnce) {
  auto client = Connect("s1", AnswerWith(R"({"code":200})"), {Stream::kRun, Stream::kDebug});
  auto svc = *driver_->Service().GetServiceById("s1");  // held across the end, like a caller
  client->CloseStream(Stream::kDebug);
  // Waits until the client has seen the stream end. Sending earlier would race with the close and
  // might still be accepted.
  ASSERT_TRUE(Eventually([&] { return client->EndStatus(Stream::kDebug).has_value(); }));
  // Sends on the stream itself, bypassing Link and its lookup. The text differs from "driver
  // stream closed before answering", which a request already waiting receives.
  auto sent = svc->GetDebugStreamServer()->Send(driver::Debug());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "driver stream closed");
}

TEST_F(DriverCallsTest, ManyConcurrentCallsFromManyThreads) {
  auto client = Connect("s1", [](const driverlink::Request& r, const driverlink::Reply& reply) {
    reply.Send(nlohmann::json{{"code", 200}, {"result", r.serial_no}}.dump());
  });
  constexpr int kThreads = 8, kCalls = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Serial numbers such as "3/17" are unique across all threads and calls. The driver echoes
        // them, so an answer delivered to the wrong caller shows up as a mismatch.
        std::string serial = std::to_string(t) + "/" + std::to_string(i);
        // Odd calls are runs and even ones write-tags, so each thread puts 50 requests on either
        // stream.
        auto got = i % 2 ? driver_->Link().CallAndWait<model::StreamKind::kRun>(
                               Ctx(), "s1", bll::RunMessage("t", "r", serial, "{}"))
                         : driver_->Link().CallAndWait<model::StreamKind::kWriteTag>(
                               Ctx(), "s1", bll::RunMessage("t", "r", serial, "{}"));
        // Errors and wrong answers both leave the counter behind, and anything below 8 * 100 = 800
        // fails the test after the join.
        if (got.has_value() && *got == serial) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  auto svc = *driver_->Service().GetServiceById("s1");
  // Every answered request must have left its table, otherwise the entries would pile up with each
  // call.
  EXPECT_EQ(svc->GetRunRequest().Size() + svc->GetWriteTagRequest().Size(), 0u);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Outcomes of asynchronous calls, collected as they arrive.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  // got and threads grow together under the lock, so the same index in both belongs to one
  // outcome.
  std::vector<std::pair<std::string, errors::Result<nlohmann::json>>> got;
  std::vector<std::thread::id> threads;

  // The callback keeps a pointer to this object, so Outcomes must outlive every call it was given
  // to. The tests wait for the full number of outcomes for that reason. The name is copied.
  bll::Done<nlohmann::json> For(std::string name) {
    return [this, name](errors::Result<nlohmann::json> r) {
      std::lock_guard lock(mu);
      got.emplace_back(name, std::move(r));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // The predicate looks at the count, so outcomes that arrived before the wait are included.
  // Returns false if fewer than n have come when the bound passes.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return got.size() >= n; });
  }
};

// Two hundred requests wait on a silent driver, far more than the Driver's worker threads; a
// request to an answering driver still completes at once, cancelled waits end at once, and the
// rest end at their deadline. No outcome is handed over on the calling thread.
TEST_F(DriverCallsTest, AsynchronousCallsHoldNoThreadWhileTheyWait) {
  constexpr int kSilent = 200, kCancelled = 50;
  auto silent = Connect("silent", nullptr, {Stream::kRun, Stream::kWriteTag});
  auto healthy = Connect("healthy", AnswerWith(R"({"code":200,"result":"ok"})"), {Stream::kRun});
  Outcomes out;
  // All cancellable requests share this one context, so a single cancel() ends all 50.
  auto [cancellable, cancel] = Ctx(3s).WithCancel();
  for (int i = 0; i < kSilent; ++i) {
    // The conditional yields a temporary, which the reference keeps alive until the end of this
    // pass. Requests from number 50 on each get a three-second deadline of their own.
    const auto& ctx = i < kCancelled ? cancellable : Ctx(3s);
    // Alternating spreads the 200 requests evenly, 100 to each stream, and the 50 cancellable ones
    // 25 to each.
    if (i % 2 == 0) {
      driver_->Link().Call<model::StreamKind::kRun>(
          ctx, "silent", bll::RunMessage("t", "r", "n", "{}"), out.For("silent"));
    } else {
      driver_->Link().Call<model::StreamKind::kWriteTag>(
          ctx, "silent", bll::RunMessage("t", "r", "n", "{}"), out.For("silent"));
    }
  }
  driver_->Link().Call<model::StreamKind::kRun>(
      Ctx(), "healthy", bll::RunMessage("t", "r", "n", "{}"), out.For("healthy"));
  // The silent requests cannot be answered, so the first outcome has to be the healthy one, and it
  // must come while the others are still waiting.
  ASSERT_TRUE(out.WaitFor(1, 2s));
  {
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.got[0].first, "healthy");
    ASSERT_TRUE(out.got[0].second.has_value()) << out.got[0].second.error().Text();
    EXPECT_EQ(*out.got[0].second, "ok");
  }
  cancel();
  // 1 healthy and 50 cancelled outcomes make 51. The next wait, for 201, covers the 150 requests
  // that run into their deadlines.
  ASSERT_TRUE(out.WaitFor(1 + kCancelled, 2s));
  ASSERT_TRUE(out.WaitFor(1 + kSilent));
  std::lock_guard lock(out.mu);
  for (size_t i = 1; i < out.got.size(); ++i) {
    ASSERT_FALSE(out.got[i].second.has_value());
    // Cancelled and expired waits report the same code and text, so no distinction is made between
    // them here.
    ExpectCode(out.got[i].second.error(), 130010028, "发送grpc请求响应超时");
  }
  for (auto id : out.threads) EXPECT_NE(id, std::this_thread::get_id());
  auto svc = *driver_->Service().GetServiceById("silent");
  EXPECT_EQ(svc->GetRunRequest().Size() + svc->GetWriteTagRequest().Size(), 0u);
}

// Failures found before anything is sent are handed over the same way, never inline.
TEST_F(DriverCallsTest, AsynchronousCallsReportEarlyFailuresOnTheWorkers) {
  // "s1" has a run stream only, so the debug call fails for want of a stream, while "nobody" fails
  // already at the lookup of the service.
  auto client = Connect("s1", nullptr, {Stream::kRun});
  Outcomes out;
  driver_->Link().Call<model::StreamKind::kRun>(
      Ctx(), "nobody", bll::RunMessage("t", "r", "n", "{}"), out.For("unknown"));
  driver_->Link().Call<model::StreamKind::kDebug>(Ctx(), "s1", bll::DebugMessage("{}"),
                                                  out.For("no stream"));
  ASSERT_TRUE(out.WaitFor(2));
  std::lock_guard lock(out.mu);
  for (auto& [name, r] : out.got) {
    ASSERT_FALSE(r.has_value()) << name;
    // The two outcomes may arrive in either order, so the expected error is chosen by name and not
    // by position.
    ExpectCode(r.error(), name == "unknown" ? 130010012 : 130010026,
               name == "unknown" ? "未找到运行的驱动服务" : "服务为空");
  }
  for (auto id : out.threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace linktest
