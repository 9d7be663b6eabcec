// The engine and server through real requests: routing, the middleware chain, the per-request
// store, peer address, deadlines, keep-alive, size limits and malformed input.
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/http/helpers.h"
#include "tests/service/http/server_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

void Echo(http::Context& c, const std::string& what) { c.Write(200, "text/plain", what); }

TEST(EngineTest, RoutesByMethodAndPathWithParameters) {
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute([](http::Context& c) { c.Write(404, "text/plain", "none"); });
  engine->Handle("GET", "/driver/item/:id",
                 [](http::Context& c) { Echo(c, "get " + c.Param("id")); });
  engine->Handle("DELETE", "/driver/item/:id",
                 [](http::Context& c) { Echo(c, "del " + c.Param("id")); });
  engine->Handle("GET", "/driver/item/:id/sub/:name",
                 [](http::Context& c) { Echo(c, c.Param("id") + "/" + c.Param("name")); });
  // The wildcard value keeps its leading slash: "/driver/files/a/b.css" gives "/a/b.css", and the
  // bare "/driver/files" matches too and gives "/".
  engine->Handle("GET", "/driver/files/*any",
                 [](http::Context& c) { Echo(c, "any " + c.Param("any")); });
  engine->Handle("POST", "/driver/only-post", [](http::Context& c) { Echo(c, "posted"); });
  httptest::TestServer server(engine);

  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
  } cases[] = {
      {"GET", "/driver/item/42", 200, "get 42"},
      {"GET", "/driver/item/42?x=1", 200, "get 42"},
      {"DELETE", "/driver/item/7", 200, "del 7"},
      {"GET", "/driver/item/a%20b", 200, "get a b"},  // parameters arrive decoded
      {"GET", "/driver/item/1/sub/n", 200, "1/n"},
      {"GET", "/driver/files/a/b.css", 200, "any /a/b.css"},
      {"GET", "/driver/files", 200, "any /"},
      {"POST", "/driver/only-post", 200, "posted"},
      // A known path under another method gets the no-route answer, not 405.
      {"GET", "/driver/only-post", 404, "none"},
      {"PUT", "/driver/item/42", 404, "none"},
      {"GET", "/driver/item", 404, "none"},
      {"GET", "/driver/item/1/2", 404, "none"},
  };
  // The table also pins that the query takes no part in matching ("42?x=1" still gives "42"), and
  // that a parameter fills exactly one segment: both "/driver/item" and "/driver/item/1/2" miss
  // the route.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = server.Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(EngineTest, MiddlewareRunsInOrderAndAnAnswerEndsTheChain) {
  auto engine = std::make_shared<http::Engine>();
  // The handlers run on the server's threads and outlive this scope's statements in the engine, so
  // the list and its mutex are shared pointers that each closure holds a copy of.
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto note = [order, mu](std::string what) {
    std::lock_guard lock(*mu);
    order->push_back(std::move(what));
  };
  // The outer middleware wraps the rest and still runs after an answer aborted the chain.
  engine->Use([note](http::Context& c) {
    note("outer in");
    // Next runs the rest of the chain and then returns here, which is why "outer out" comes last
    // in both expected orders.
    c.Next();
    note("outer out");
  });
  // This middleware never calls Next. When it writes no answer the chain goes on to the handler by
  // itself; when it answers, the handler is skipped, so with stop=1 the order holds no "handler".
  engine->Use([note](http::Context& c) {
    note("gate");
    if (c.Query("stop") == "1") http::ResJSON(c, 403, nlohmann::json{{"stopped", true}});
  });
  engine->Handle("GET", "/driver/x", [note](http::Context& c) {
    note("handler");
    // The store holds std::any values, and any_cast needs the exact type: a bare "v" would be
    // stored as const char* and the cast to std::string below would throw.
    c.Set("k", std::string("v"));
    http::ResJSON(c, 200, nlohmann::json{{"seen", std::any_cast<std::string>(*c.Get("k"))}});
    // The answer's bytes are kept in the request's store.
    note("stored " + std::any_cast<std::string>(*c.Get(http::kResBodyKey)));
  });
  httptest::TestServer server(engine);

  auto stopped = server.Do("GET", "/driver/x?stop=1");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  EXPECT_EQ(*order, (std::vector<std::string>{"outer in", "gate", "outer out"}));

  // Both requests note into the same list, so it is emptied to let the second order be compared on
  // its own.
  order->clear();
  auto passed = server.Do("GET", "/driver/x");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, R"({"seen":"v"})");
  EXPECT_EQ(passed.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(*order, (std::vector<std::string>{"outer in", "gate", "handler",
                                              R"(stored {"seen":"v"})", "outer out"}));
}

TEST(EngineTest, BareRoutesPassNoMiddlewareAndFaultsThereAreAnswered) {
  auto engine = std::make_shared<http::Engine>();
  // Answers every request that passes the middleware with 401, so a "bare" body can only come from
  // a route that skipped it.
  engine->Use([](http::Context& c) { http::ResJSON(c, 401, nlohmann::json("blocked")); });
  engine->HandleBare("GET", "/driver/pprof/x", [](http::Context& c) { Echo(c, "bare"); });
  // No middleware stands around this handler to catch the exception, so the 500 has to come from
  // the engine or server itself.
  engine->HandleBare("GET", "/driver/pprof/fault",
                     [](http::Context&) -> void { throw std::runtime_error("bare fault"); });
  engine->Handle("GET", "/driver/y", [](http::Context& c) { Echo(c, "never"); });
  httptest::TestServer server(engine);

  EXPECT_EQ(server.Do("GET", "/driver/pprof/x").body, "bare");
  EXPECT_EQ(server.Do("GET", "/driver/y").status, 401);
  EXPECT_EQ(server.Do("GET", "/driver/pprof/fault").status, 500);
  EXPECT_EQ(server.Do("GET", "/driver/pprof/x").body, "bare");  // the server goes on
}

TEST(EngineTest, HandlersSeeThePeerAndTheRequestDeadline) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("GET", "/driver/peer", [](http::Context& c) {
    auto deadline = c.ctx().Deadline();
    // Milliseconds left until the deadline, or -1 when the request has none, which then fails the
    // lower bound checked below.
    long left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               *deadline - std::chrono::steady_clock::now())
                               .count()
                         : -1;
    http::ResJSON(c, 200, nlohmann::json{{"ip", c.ClientIP()}, {"peer", c.peer()}, {"left", left}});
  });
  engine->Handle("GET", "/driver/wait", [](http::Context& c) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false and nobody notifies the local condition variable, so only the end
    // of the request's context can end this wait. With the timeout of 1 second that is the
    // deadline, and Err() then gives the text the test expects.
    c.ctx().Wait(cv, lock, [] { return false; });
    http::ResJSON(c, 200, nlohmann::json(c.ctx().Err()));
  });
  http::ServerOptions options;
  options.timeout_seconds = 1;
  httptest::TestServer server(engine, options);

  auto res = nlohmann::json::parse(server.Do("GET", "/driver/peer").body);
  EXPECT_EQ(res["ip"], "127.0.0.1");
  EXPECT_THAT(res["peer"].get<std::string>(), StartsWith("127.0.0.1:"));
  // The 1 second timeout is already running when the handler looks, so at most 1000 ms remain; the
  // lower bound leaves half a second for a slow machine.
  EXPECT_GT(res["left"].get<long>(), 500);
  EXPECT_LE(res["left"].get<long>(), 1000);
  // A handler waiting on the request's context is woken by the deadline.
  EXPECT_EQ(server.Do("GET", "/driver/wait").body, R"("context deadline exceeded")");
}

TEST(EngineTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("GET", "/driver/n/:n", [](http::Context& c) { Echo(c, "n=" + c.Param("n")); });
  httptest::TestServer server(engine);
  // All three requests are sent as one block of bytes, so the server must find where each one
  // ends. Only the last asks to close the connection.
  std::string out =
      httptest::RawExchange(server.Port(),
                            "GET /driver/n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /driver/n/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /driver/n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Checked first because find returns npos, the largest value, for a missing text: without "n=3"
  // the last comparison would pass wrongly.
  ASSERT_THAT(out, HasSubstr("n=3"));
  EXPECT_LT(out.find("n=1"), out.find("n=2"));
  EXPECT_LT(out.find("n=2"), out.find("n=3"));
}

TEST(EngineTest, MalformedAndOversizedRequestsGetAClearStatus) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("POST", "/driver/body",
                 [](http::Context& c) { Echo(c, std::to_string(c.Body().size())); });
  engine->Handle("GET", "/driver/p/:v",
                 [](http::Context& c) { Echo(c, c.Param("v") + c.Query("q")); });
  http::ServerOptions options;
  // The limit is inclusive: a body of exactly 1024 bytes is served with 200, one of 4096 is
  // refused with 413. The 4096 byte header value alone exceeds the header limit of 2048 and gives
  // 431.
  options.body_limit = 1024;
  options.header_limit = 2048;
  httptest::TestServer server(engine, options);
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET /driver/p/1 HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape in path", "GET /driver/p/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"body over the limit",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
           std::string(4096, 'a'),
       "HTTP/1.1 413"},
      {"headers over the limit",
       "GET /driver/p/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body at the limit",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
       "1024\r\n\r\n" +
           std::string(1024, 'a'),
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(httptest::RawExchange(server.Port(), c.bytes), StartsWith(c.status_line));
  }
  // A malformed escape in a query value reads as an empty value; the request itself is served.
  auto res = server.Do("GET", "/driver/p/ok?q=%zz");
  EXPECT_EQ(res.status, 200);
  // The handler joins the path value and the query value, so "ok" alone means that q was read as
  // empty.
  EXPECT_EQ(res.body, "ok");
}

}  // namespace

namespace {

// Laters handed over by a deferring handler, for the test to finish.
struct Parked {
  // Guards laters, which several server workers fill at the same time.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, http::Later>> laters;

  void Add(std::string id, http::Later later) {
    std::lock_guard lock(mu);
    laters.emplace_back(std::move(id), std::move(later));
    cv.notify_all();
  }
  // Returns false when fewer than n handles have arrived after 10 seconds. The predicate is tested
  // before waiting, so handles added earlier count as well.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return laters.size() >= n; });
  }
};

}  // namespace

TEST(EngineTest, DeferredAnswersHoldNoWorkerAndArriveWhenFinished) {
  // The test server has 8 workers; 20 requests wait at once.
  constexpr int kWaiting = 20;
  auto engine = std::make_shared<http::Engine>();
  auto parked = std::make_shared<Parked>();
  // The handler returns without an answer. Defer hands the duty to answer to the Later, which is
  // parked under the request's id so that the test can finish it.
  engine->Handle("GET", "/driver/wait/:id", [parked](http::Context& c) {
    parked->Add(c.Param("id"), c.Defer());
  });
  engine->Handle("GET", "/driver/now", [](http::Context& c) { Echo(c, "now"); });
  // The returned handle is destroyed at once, with nobody left to finish it.
  engine->Handle("GET", "/driver/dropped", [](http::Context& c) { (void)c.Defer(); });
  httptest::TestServer server(engine);

  std::vector<std::thread> clients;
  // Sized in advance so that each client thread writes only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<testsupport::HttpResponse> answers(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] { answers[i] = server.Do("GET", "/driver/wait/" + std::to_string(i)); });
  }
  ASSERT_TRUE(parked->WaitFor(kWaiting));
  // Every waiting request has left its worker: another request is served meanwhile.
  EXPECT_EQ(server.Do("GET", "/driver/now").body, "now");
  // Read without the lock: all 20 handles are in, and the other routes add none.
  for (auto& [id, later] : parked->laters) {
    // Finish is called from a thread that is not one of the server's workers. The copied handle
    // stands for the same pending request, and the second Finish must not change the answer
    // already given.
    std::thread([id, later] {
      later.Finish([&](http::Context& c) { Echo(c, "done " + id); });
      later.Finish([](http::Context& c) { Echo(c, "a second answer is ignored"); });
    }).join();
  }
  // Each client returns only once its answer has arrived, so joining them all comes before reading
  // the answers.
  for (auto& t : clients) t.join();
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, "done " + std::to_string(i));
  }
  // A handle dropped without an answer still answers, with a 500.
  EXPECT_EQ(server.Do("GET", "/driver/dropped").status, 500);
}
