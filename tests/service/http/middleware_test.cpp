// The middlewares through real requests: trace ids, recovery of handler faults, the no-route
// answer, cross-origin handling and compression.
#include "service/http/middleware/middleware.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/http/helpers.h"
#include "service/http/trace_id.h"
#include "tests/service/http/server_fixture.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the unpacked text, or the marker "<not gzip>" when the stream is damaged, cut short or
// unpacks to more than 1 MiB, so a failed comparison shows which of the two went wrong: the
// packing or the content.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window; adding 32 makes zlib detect the gzip or zlib header itself. With 15
  // alone it would expect a zlib header and reject gzip data.
  inflateInit2(&zs, 15 + 32);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Everything is unpacked in this one call, so only Z_STREAM_END means that the whole stream, its
  // trailer included, was read and fitted into the buffer.
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST(TraceMiddlewareTest, TracesRequestsBelowThePrefixOnly) {
  // Declared before the server so that it is destroyed after it: the sink writes into this
  // object's buffer, which must outlive the server.
  httptest::LogCapture logs;
  auto engine = std::make_shared<http::Engine>();
  engine->Use(httpmw::TraceMiddleware({httpmw::AllowPathPrefixNoSkipper({"/driver"})}));
  // Exposes the request's trace id twice, through the context's logger and as the body, so both
  // can be compared with the response header.
  auto handler = [](http::Context& c) {
    logger::WithContext(c.ctx()).Infof("handled {}", c.path());
    http::ResJSON(c, 200, http::TraceID(c.ctx()));
  };
  engine->Handle("GET", "/driver/t", handler);
  engine->Handle("GET", "/other/t", handler);
  httptest::TestServer server(engine);

  auto traced = server.Do("GET", "/driver/t");
  std::string id = traced.headers["x-trace-id"];
  EXPECT_THAT(id, StartsWith("trace-id-"));
  // ResJSON sends the id as a JSON string, hence the quotes around it.
  EXPECT_EQ(traced.body, "\"" + id + "\"");

  // An id the client sends is adopted as it stands instead of a generated one.
  auto given = server.Do("GET", "/driver/t", "", {{"X-Request-Id", "req-7"}});
  EXPECT_EQ(given.headers["x-trace-id"], "req-7");

  auto outside = server.Do("GET", "/other/t");
  EXPECT_FALSE(outside.headers.contains("x-trace-id"));
  // Outside the prefix the context has no trace id; TraceID then gives an empty string, which is
  // two quotes in JSON.
  EXPECT_EQ(outside.body, R"("")");

  auto lines = logs.Lines();
  // One line per request, in the order sent, because each Do waits for its answer before the next
  // starts.
  ASSERT_EQ(lines.size(), 3u) << logs.Text();
  EXPECT_EQ(lines[0]["trace_id"], id);
  EXPECT_EQ(lines[1]["trace_id"], "req-7");
  EXPECT_FALSE(lines[2].contains("trace_id"));
}

TEST(RecoveryMiddlewareTest, AHandlerFaultIsAnswered500AndLoggedWithItsThrowSite) {
  httptest::LogCapture logs;
  auto engine = std::make_shared<http::Engine>();
  // Added before recovery, so the trace id already exists when the fault is logged.
  engine->Use(httpmw::TraceMiddleware({}));
  engine->Use(httpmw::RecoveryMiddleware());
  engine->Handle("GET", "/driver/fault", [](http::Context&) -> void {
    // The stack check below compares this source line word for word, trailing comment included;
    // change both together.
    throw std::runtime_error("handler fault");  // the listing names this line
  });
  engine->Handle("GET", "/driver/odd", [](http::Context&) -> void { throw 42; });
  httptest::TestServer server(engine);

  auto res = server.Do("GET", "/driver/fault");
  EXPECT_EQ(res.status, 500);
  // The client gets only the general message; the exception's text goes to the log.
  EXPECT_EQ(res.body,
            R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})");

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "[panic]: handler fault");
  EXPECT_EQ(lines[0]["trace_id"], res.headers["x-trace-id"]);
  std::string stack = lines[0].value("stack", "");
  // The innermost frame is the throw itself: file, line and the source text of that line.
  EXPECT_THAT(stack, StartsWith(std::string(__FILE__) + ":"));
  EXPECT_THAT(stack, HasSubstr(": throw std::runtime_error(\"handler fault\");  // the listing "
                               "names this line\n"));
  EXPECT_THAT(stack, HasSubstr(" (0x"));
  // ResError logs the 500 answer as for every server fault.
  EXPECT_EQ(lines[1]["msg"], "服务器发生错误");

  // Not a std::exception: the panic value is its type.
  EXPECT_EQ(server.Do("GET", "/driver/odd").status, 500);
  // The capture keeps growing over the test: indexes 0 and 1 belong to the first request, so 2 is
  // the first line of this one.
  EXPECT_EQ(logs.Lines()[2]["msg"], "[panic]: int");
}

TEST(NoRouteHandlerTest, UnknownPathsGet404WithTheRouteCode) {
  // No route is registered at all, so any path reaches the handler. The status is 404, while the
  // code in the body is the application's own number.
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute(httpmw::NoRouteHandler());
  httptest::TestServer server(engine);
  auto res = server.Do("GET", "/driver/nowhere");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(
      res.body,
      R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");
}

TEST(CorsMiddlewareTest, AllowedOriginsPreflightAndRefusal) {
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute(httpmw::NoRouteHandler());
  // In order: origins, methods, request headers, credentials allowed, and the seconds a preflight
  // may be cached. The methods are given in lower case and come back as "GET,POST".
  engine->Use(httpmw::CorsMiddleware(
      {{"http://ui.example"}, {"get", "post"}, {"Authorization", "Content-Type"}, true, 600}));
  engine->Handle("GET", "/driver/c", [](http::Context& c) { http::ResJSON(c, 200, "ok"); });
  httptest::TestServer server(engine);

  // Without an Origin header the request is not cross-origin: it is served and gets no CORS
  // headers.
  auto plain = server.Do("GET", "/driver/c");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.contains("access-control-allow-origin"));

  auto allowed = server.Do("GET", "/driver/c", "", {{"Origin", "http://ui.example"}});
  EXPECT_EQ(allowed.status, 200);
  // The origin itself is returned, not "*", which browsers reject for requests with credentials.
  EXPECT_EQ(allowed.headers["access-control-allow-origin"], "http://ui.example");
  EXPECT_EQ(allowed.headers["access-control-allow-credentials"], "true");

  // Preflight of a route that exists only under GET: answered before any route.
  auto preflight =
      server.Do("OPTIONS", "/driver/c", "",
                {{"Origin", "http://ui.example"}, {"Access-Control-Request-Method", "POST"}});
  // No OPTIONS route exists and NoRoute would answer 404, so 204 shows that the middleware
  // answered by itself.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "GET,POST");
  EXPECT_EQ(preflight.headers["access-control-allow-headers"], "Authorization,Content-Type");
  EXPECT_EQ(preflight.headers["access-control-max-age"], "600");

  // An origin that is not listed is stopped before the handler, which would have answered 200.
  auto refused = server.Do("GET", "/driver/c", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.headers.contains("access-control-allow-origin"));
}

TEST(GzipMiddlewareTest, CompressesUnlessExcluded) {
  auto engine = std::make_shared<http::Engine>();
  // The first list excludes by file extension, the second by path prefix: "/driver/raw" also
  // covers "/driver/raw/g".
  engine->Use(httpmw::GzipMiddleware({{".png"}, {"/driver/raw"}}));
  std::string big(5000, 'x');
  auto handler = [big](http::Context& c) { http::ResJSON(c, 200, json{{"v", big}}); };
  for (const char* path : {"/driver/g", "/driver/img.png", "/driver/raw/g"}) {
    engine->Handle("GET", path, handler);
  }
  // An answer given later, from another thread, is compressed as well.
  engine->Handle("GET", "/driver/later", [handler](http::Context& c) {
    // Defer is called while the handler still runs, and the thread owns copies of what it needs,
    // since it may outlast this call. Finish then runs the usual handler to give the answer.
    std::thread([later = c.Defer(), handler] { later.Finish(handler); }).detach();
  });
  httptest::TestServer server(engine);
  const std::string expected = json{{"v", big}}.dump();

  auto later = server.Do("GET", "/driver/later", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(later.headers["content-encoding"], "gzip");
  EXPECT_EQ(Gunzip(later.body), expected);

  auto zipped = server.Do("GET", "/driver/g", "", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  EXPECT_EQ(zipped.headers["vary"], "Accept-Encoding");
  // The JSON is 5008 bytes, 8 around the 5000 equal letters, so the packed body must stay below
  // 500.
  EXPECT_LT(zipped.body.size(), expected.size() / 10);
  EXPECT_EQ(Gunzip(zipped.body), expected);

  // Three separate reasons to stay uncompressed: the client does not offer gzip, the extension is
  // excluded, the prefix is excluded.
  struct Case {
    const char* path;
    std::map<std::string, std::string> headers;
  } plain[] = {
      {"/driver/g", {}},
      {"/driver/img.png", {{"Accept-Encoding", "gzip"}}},
      {"/driver/raw/g", {{"Accept-Encoding", "gzip"}}},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.path);
    auto res = server.Do("GET", c.path, "", c.headers);
    EXPECT_FALSE(res.headers.contains("content-encoding"));
    EXPECT_EQ(res.body, expected);
  }
}

}  // namespace
