// The server's bounds through real connections: open connections, body sizes, bodies of requests
// without a route, and clients that send too slowly.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/service/http/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kGet = "GET /driver/n HTTP/1.1\r\nHost: x\r\n\r\n";

// GET /driver/n answers "ok", POST /driver/body the size of the body it read; the rest "none".
std::shared_ptr<http::Engine> LimitsEngine() {
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute([](http::Context& c) { c.Write(404, "text/plain", "none"); });
  engine->Handle("GET", "/driver/n", [](http::Context& c) { c.Write(200, "text/plain", "ok"); });
  engine->Handle("POST", "/driver/body", [](http::Context& c) {
    c.Write(200, "text/plain", "read " + std::to_string(c.Body().size()));
  });
  return engine;
}

TEST(ServerLimitsTest, ConnectionsOverTheLimitAreAnswered503AndClosed) {
  http::ServerOptions options;
  options.max_connections = 2;
  httptest::TestServer server(LimitsEngine(), options);
  auto first = std::make_unique<httptest::RawConnection>(server.Port());
  httptest::RawConnection second(server.Port());
  for (auto* held : {first.get(), &second}) {
    ASSERT_TRUE(held->connected());
    ASSERT_TRUE(held->Send(kGet));
    EXPECT_THAT(held->Read(300), StartsWith("HTTP/1.1 200"));
  }

  // A third connection is answered at once, without sending anything, and closed.
  httptest::RawConnection third(server.Port());
  bool closed = false;
  std::string answer = third.Read(2000, &closed);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.Do("GET", "/driver/n").status, 503);

  // A place that frees up serves again; the connections held all along are still served.
  first.reset();
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i, std::this_thread::sleep_for(20ms)) {
    status = server.Do("GET", "/driver/n").status;
  }
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(second.Send(kGet));
  EXPECT_THAT(second.Read(300), StartsWith("HTTP/1.1 200"));
}

// Bodies are read only for routed requests and only up to the limit; the answers come at once,
// long before the read deadline, whether or not the client ever sends the body.
TEST(ServerLimitsTest, BodiesAreReadOnlyForRoutedRequestsAndWithinTheLimit) {
  http::ServerOptions options;
  options.body_limit = 1024;
  options.read_timeout = 10s;
  httptest::TestServer server(LimitsEngine(), options);
  const std::string chunk = std::string(1024, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* starts;
    const char* holds;
  } cases[] = {
      {"no route, body never sent",
       "POST /driver/none HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "HTTP/1.1 404",
       "Connection: close"},
      {"no route, body sent",
       "POST /driver/none HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 404", "none"},
      {"no route, waiting for 100-continue",
       "PUT /driver/none HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 404", "none"},
      {"declared length over the limit",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413",
       "Connection: close"},
      {"chunked body growing over the limit",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           chunk + "\r\n1\r\nz\r\n0\r\n\r\n",
       "HTTP/1.1 413", "Payload Too Large"},
      {"chunked body at the limit",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n400\r\n" +
           chunk + "\r\n0\r\n\r\n",
       "HTTP/1.1 200", "read 1024"},
      {"routed, 100-continue first",
       "POST /driver/body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", "read 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    std::string out = httptest::RawExchange(server.Port(), c.bytes, 3000);
    EXPECT_THAT(out, StartsWith(c.starts));
    EXPECT_THAT(out, HasSubstr(c.holds));
    EXPECT_LT(Clock::now() - started, 8s) << "the server waited for the read deadline";
  }
}

// With a request timeout of one second, a client has that second to send a request: an idle
// connection, a header or a body that trickles in are all cut after it.
TEST(ServerLimitsTest, SlowClientsAreCutAtTheReadDeadline) {
  http::ServerOptions options;
  options.timeout_seconds = 1;
  httptest::TestServer server(LimitsEngine(), options);
  struct Case {
    const char* name;
    std::string opening;  // sent at once, then one byte every 100 ms
    char trickle;
  } cases[] = {
      {"idle", "", '\0'},
      {"trickled header", "GET /driver/n HTTP/1.1\r\nHost: x\r\nX-Slow: ", 'a'},
      {"trickled body", "POST /driver/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       'b'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::RawConnection conn(server.Port());
    ASSERT_TRUE(conn.connected());
    auto started = Clock::now();
    if (!c.opening.empty()) {
      ASSERT_TRUE(conn.Send(c.opening));
    }
    bool closed = false;
    while (!closed && Clock::now() - started < 6s) {
      if (c.trickle && !conn.Send(std::string(1, c.trickle))) break;
      conn.Read(100, &closed);
    }
    auto lasted = Clock::now() - started;
    EXPECT_GE(lasted, 900ms);
    EXPECT_LT(lasted, 4s);
  }
  // A client that keeps to the deadline is served.
  EXPECT_EQ(server.Do("GET", "/driver/n").body, "ok");
}

}  // namespace
