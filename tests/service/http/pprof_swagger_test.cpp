// The profiling endpoints and the documentation route through real requests.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"
#include "service/http/pprof.h"
#include "service/http/swagger.h"
#include "tests/service/http/server_fixture.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An engine whose every middleware refuses: the profiling routes must not pass any of them.
std::shared_ptr<http::Engine> ProfilingEngine() {
  auto engine = std::make_shared<http::Engine>();
  engine->Use(httpmw::TraceMiddleware({}));
  engine->Use([](http::Context& c) { http::ResJSON(c, 401, "refused"); });
  http::RegisterProfiling(*engine, "/driver/pprof");
  return engine;
}

TEST(ProfilingTest, CpuProfileIsAGperftoolsProfileServedOutsideTheMiddleware) {
  httptest::TestServer server(ProfilingEngine());
  // Some work for the profiler to see.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x * 31 + 7;
  });
  auto res = server.Do("GET", "/driver/pprof/profile?seconds=1");
  stop = true;
  busy.join();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(res.headers.contains("x-trace-id"));
  EXPECT_EQ(res.headers["content-type"], "application/octet-stream");
  EXPECT_THAT(res.headers["content-disposition"], HasSubstr("filename=\"profile\""));
  // gperftools' header: words 0, 3 (header size), 0 (version), sampling period, 0.
  ASSERT_GE(res.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, res.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // The profile ends with the process's memory map, which pprof needs to resolve addresses.
  EXPECT_THAT(res.body, HasSubstr("r-xp"));
}

TEST(ProfilingTest, DiagnosticsAndBounds) {
  http::ServerOptions options;
  options.timeout_seconds = 5;
  httptest::TestServer server(ProfilingEngine(), options);

  auto index = server.Do("GET", "/driver/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("/driver/pprof/profile?seconds=30"));

  auto threads = server.Do("GET", "/driver/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, StartsWith("tid\tname\tstate\tuser_ms\tsystem_ms\n"));
  EXPECT_THAT(threads.body, HasSubstr("\n" + std::to_string(::getpid()) + "\t"));  // main thread

  auto mem = json::parse(server.Do("GET", "/driver/pprof/memstats").body);
  EXPECT_GT(mem["process"]["VmRSS"].get<int64_t>(), 0);
  EXPECT_GT(mem["process"]["Threads"].get<int64_t>(), 1);
  EXPECT_EQ(mem["allocator"]["name"], "glibc");  // the test binary keeps glibc's allocator

  // Without tcmalloc the heap profile says what it needs.
  auto heap = server.Do("GET", "/driver/pprof/heap?seconds=1");
  EXPECT_EQ(heap.status, 501);
  EXPECT_THAT(heap.body, HasSubstr("tcmalloc"));

  // A profile longer than the request may take is refused at once, also when the number is too
  // large for any duration.
  for (const char* seconds : {"30", "99999999999999999999", "9223372036854775807"}) {
    SCOPED_TRACE(seconds);
    auto too_long = server.Do("GET", std::string("/driver/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(too_long.status, 400);
  }
}

// Without a request timeout the fixed maximum still bounds a profile.
TEST(ProfilingTest, DurationsAreCappedWithoutARequestTimeout) {
  httptest::TestServer server(ProfilingEngine());
  for (const char* seconds : {"99999999999999999999", "9223372036854775807", "86400", "601"}) {
    SCOPED_TRACE(seconds);
    auto res = server.Do("GET", std::string("/driver/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "profile duration exceeds the maximum of 600 seconds\n");
  }
  // The refusals left the profiler free.
  EXPECT_EQ(server.Do("GET", "/driver/pprof/profile?seconds=1").status, 200);
}

TEST(SwaggerTest, ServesTheViewerAndTheDocument) {
  auto engine = std::make_shared<http::Engine>();
  engine->NoRoute([](http::Context& c) { c.Write(404, "text/plain", "none"); });
  http::RegisterSwagger(*engine, "/driver/swagger");
  httptest::TestServer server(engine);

  auto redirect = server.Do("GET", "/driver/swagger/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/driver/swagger/index.html");

  auto index = server.Do("GET", "/driver/swagger/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(index.body, HasSubstr("url: \"./doc.yaml\""));
  EXPECT_THAT(index.body, HasSubstr("defaultModelsExpandDepth: -1"));

  struct Case {
    const char* file;
    const char* type;
  } files[] = {{"swagger-ui.css", "text/css; charset=utf-8"},
               {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
               {"doc.yaml", "application/yaml; charset=utf-8"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    auto res = server.Do("GET", std::string("/driver/swagger/") + f.file);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers["content-type"], f.type);
    EXPECT_GT(res.body.size(), 1000u);
  }
  EXPECT_EQ(server.Do("GET", "/driver/swagger/missing.js").status, 404);
  EXPECT_EQ(server.Do("POST", "/driver/swagger/index.html").body, "none");
}

// The document is OpenAPI 3 and every operation it lists lies below /driver with an answer.
TEST(SwaggerTest, TheDocumentIsWellFormed) {
  std::string_view doc;
  for (const auto& f : http::SwaggerFiles()) {
    if (f.name == "doc.yaml") doc = f.data;
  }
  ASSERT_FALSE(doc.empty());
  YAML::Node root = YAML::Load(std::string(doc));
  EXPECT_THAT(root["openapi"].as<std::string>(), StartsWith("3."));
  int operations = 0;
  for (const auto& path : root["paths"]) {
    std::string name = path.first.as<std::string>();
    EXPECT_THAT(name, StartsWith("/driver/"));
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      if (method == "parameters") continue;
      SCOPED_TRACE(method + " " + name);
      EXPECT_TRUE(op.second["responses"].IsMap());
      EXPECT_TRUE(op.second["operationId"].IsScalar());
      ++operations;
    }
  }
  // The driver operations and the six operations of each of the four record collections.
  EXPECT_GE(operations, 11 + 4 * 6);
}

}  // namespace
