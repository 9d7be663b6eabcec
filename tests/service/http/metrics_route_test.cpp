// The metrics route through real requests: served outside every middleware, guarded by its
// bearer token when one is set, and counting every answer by route template, never by raw path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "service/http/helpers.h"
#include "service/http/metrics_route.h"
#include "service/http/middleware/middleware.h"
#include "service/metrics/text.h"
#include "tests/service/http/server_fixture.h"

namespace {

using ::testing::HasSubstr;

// An engine whose middleware refuses everything with 403: only bare routes get past it.
std::shared_ptr<http::Engine> GuardedEngine(const std::string& token) {
  auto engine = std::make_shared<http::Engine>();
  engine->Use([](http::Context& c) { http::ResJSON(c, 403, "refused"); });
  engine->Handle("GET", "/items/:id", [](http::Context& c) { http::ResJSON(c, 200, "item"); });
  http::RegisterMetrics(*engine, "/driver/metrics", token);
  return engine;
}

// The value of the sample line `series` ("name{labels}") in a scrape, 0 when absent.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

TEST(MetricsRouteTest, TokenGuardsTheScrape) {
  httptest::TestServer server(GuardedEngine("s3cret"));
  struct Case {
    const char* authorization;  // nullptr: no header
    long status;
  };
  // The scheme is case-insensitive, the token is not. (Trailing blanks of a header value are not
  // part of it: HTTP strips them.)
  const Case cases[] = {
      {nullptr, 401},          {"Bearer wrong", 401},  {"Bearer s3cre", 401},
      {"Bearer s3cret2", 401}, {"Basic s3cret", 401},  {"s3cret", 401},
      {"Bearer  s3cret", 401}, {"Bearer", 401},        {"Bearer s3cret", 200},
      {"bearer s3cret", 200},  {"BEARER s3cret", 200},
  };

  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.authorization) headers["Authorization"] = c.authorization;
    auto res = server.Do("GET", "/driver/metrics", "", headers);
    const std::string label = c.authorization ? c.authorization : "(none)";
    EXPECT_EQ(res.status, c.status) << label;
    if (c.status == 401) {
      EXPECT_EQ(res.headers["www-authenticate"], "Bearer") << label;
      EXPECT_THAT(res.body, ::testing::Not(HasSubstr("s3cret"))) << label;
    } else {
      EXPECT_EQ(res.headers["content-type"], metrics::kContentType);
      EXPECT_THAT(res.body, HasSubstr("# TYPE driver_http_requests_total counter\n"));
    }
  }
}

TEST(MetricsRouteTest, OpenWithoutTokenAndOutsideTheMiddleware) {
  httptest::TestServer server(GuardedEngine(""));
  auto res = server.Do("GET", "/driver/metrics");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(res.body, HasSubstr("# TYPE process_open_fds gauge\n"));
  EXPECT_EQ(server.Do("POST", "/driver/metrics").status, 403);  // only GET is routed
}

TEST(MetricsRouteTest, AnswersCountByRouteTemplateMethodAndStatus) {
  httptest::TestServer server(GuardedEngine(""));
  const std::string item =
      R"(driver_http_requests_total{route="/items/:id",method="GET",status="403"})";
  const std::string unmatched =
      R"(driver_http_requests_total{route="unmatched",method="GET",status="403"})";
  const std::string other =
      R"(driver_http_requests_total{route="unmatched",method="other",status="403"})";
  auto before = server.Do("GET", "/driver/metrics").body;

  for (const char* id : {"a", "b", "c%20d"})
    EXPECT_EQ(server.Do("GET", std::string("/items/") + id).status, 403);
  EXPECT_EQ(server.Do("GET", "/nowhere/xyz").status, 403);
  auto raw = httptest::RawExchange(
      server.Port(), "FROB /items/a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 500);
  EXPECT_THAT(raw, HasSubstr(" 403 "));

  auto after = server.Do("GET", "/driver/metrics").body;
  EXPECT_EQ(Sample(after, item) - Sample(before, item), 3);
  EXPECT_EQ(Sample(after, unmatched) - Sample(before, unmatched), 1);
  EXPECT_EQ(Sample(after, other) - Sample(before, other), 1);
  // The scrape before this one is counted too, under the route's own template.
  EXPECT_GE(
      Sample(after,
             R"(driver_http_requests_total{route="/driver/metrics",method="GET",status="200"})"),
      1);
  // Raw paths and client texts never become label values.
  EXPECT_THAT(after, ::testing::Not(HasSubstr("nowhere")));
  EXPECT_THAT(after, ::testing::Not(HasSubstr("FROB")));
  EXPECT_THAT(after, ::testing::Not(HasSubstr("/items/a\"")));
}

}  // namespace
