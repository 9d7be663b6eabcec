// The HTTP side of the running service: trace header, no-route answer, token refusal and the
// project check (anonymous requests included), gzip, profiling endpoints, the documentation route (its page in a browser:
// swagger_browser_test), and the configured bounds of bodies, connections and slow clients.
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/service_fixture.h"
#include "tests/service/auth/token_util.h"
#include "tests/service/http/server_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpRequest;
using testsupport::Process;

// Inflates the whole input in one call into a 1 MiB buffer. Input that is not compressed, is cut
// short or inflates past the buffer gives the marker text, so a failed comparison shows a readable
// value instead of partial data.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window; adding 32 makes zlib detect a gzip or a zlib header by itself. A
  // zlib stream would therefore pass too, which is why the test also checks the content-encoding
  // header.
  inflateInit2(&zs, 15 + 32);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Cuts the zero padding off, so the result compares equal to the plain body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// The service with documentation, compression, a signing key and the repository's message
// catalogue in its locale directory.
class HttpE2ETest : public ::testing::Test {
 protected:
  // Starts one process for the whole suite. The order matters: the key goes into the YAML, and the
  // configuration and its locale files must be on disk before the process is started with them.
  static void SetUpTestSuite() {
    key_ = new std::string(UniqueName("e2e-signing-key"));
    cfg_ = new ServiceConfig{UniqueName("driver-http"), testsupport::FreePort(),
                             testsupport::FreePort()};
    // The two-space indent nests these keys under a section that is already open, so it must be
    // kept. RedisPrefix is quoted because its value ends in a colon, which plain YAML would read
    // as a mapping key.
    cfg_->extra_yaml =
        "  Swagger: true\n"
        "  JWTAuth:\n"
        "    SigningMethod: HS256\n"
        "    SigningKey: " +
        *key_ +
        "\n"
        "    Expired: 600\n"
        "    RedisPrefix: \"" +
        cfg_->server_name +
        ":\"\n"
        "  GZIP:\n"
        "    Enable: true\n"
        "    ExcludedExtentions: [.png]\n"
        "    ExcludedPaths: [/driver/pprof]\n";
    std::string config = WriteConfig(*cfg_);
    std::filesystem::copy(testsupport::SourcePath("configs/locales"),
                          std::filesystem::path(config).parent_path() / "locales");
    proc_ = new Process(testsupport::BinaryPath("cmd/driver/driver"), {"-c", config});
    // Polls up to 300 times with 50 ms pauses and stops early if the process dies. Running out of
    // tries is not reported here; the tests then meet a service that does not answer.
    for (int i = 0; i < 300 && proc_->Running(); ++i) {
      if (HttpRequest("GET", URL("/driver/pprof/threads"), "", {}, 500).status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete cfg_;
    delete key_;
  }
  // A fatal failure in SetUp skips the test body, so if the process has died, each later test
  // reports its output instead of a row of failed requests.
  void SetUp() override { ASSERT_TRUE(proc_->Running()) << proc_->Output(); }

  static std::string URL(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(cfg_->http_port) + target;
  }

  // Static because gtest makes a new fixture object for each test, while the process, its
  // configuration and the key must last for the whole suite.
  static inline std::string* key_ = nullptr;
  static inline ServiceConfig* cfg_ = nullptr;
  static inline Process* proc_ = nullptr;
};

TEST_F(HttpE2ETest, TraceHeaderNoRouteTokenRefusalAndCompression) {
  auto none = HttpRequest("GET", URL("/driver/none"));
  EXPECT_EQ(none.status, 404);
  // Compares the exact text, field order included. This body is also the reference for the
  // compressed answer further down.
  EXPECT_EQ(
      none.body,
      R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");
  EXPECT_THAT(none.headers["x-trace-id"], StartsWith("trace-id-"));

  // Outside the prefix there is no trace.
  auto outside = HttpRequest("GET", URL("/none"));
  EXPECT_EQ(outside.status, 404);
  EXPECT_FALSE(outside.headers.contains("x-trace-id"));

  // Differs from the good token below only in the signing key, so the 401 can come only from the
  // signature check.
  std::string forged =
      authtest::MakeToken(authtest::Header("HS256"), authtest::Claims("project", "p1", "u1"),
                          EVP_sha256(), "not-the-key");
  auto refused =
      HttpRequest("GET", URL("/driver/none"), "", {{"Authorization", "Bearer " + forged}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["code"], 100010001);
  // A token signed with the configured key passes the check (and meets the no-route answer).
  std::string good = authtest::MakeToken(
      authtest::Header("HS256"), authtest::Claims("project", "p1", "u1"), EVP_sha256(), *key_);
  EXPECT_EQ(
      HttpRequest("GET", URL("/driver/none"), "", {{"Authorization", "Bearer " + good}}).status,
      404);
  // The text after the last dot is the signature. It is the part that the forged token does not
  // share with the good one, so the search cannot match by way of the header or claims.
  EXPECT_THAT(proc_->Output(), ::testing::Not(HasSubstr(forged.substr(forged.rfind('.') + 1))));

  auto zipped = HttpRequest("GET", URL("/driver/none"), "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  // The two answers can be compared byte for byte because the body carries nothing that changes
  // between requests; the trace id travels in a header.
  EXPECT_EQ(Gunzip(zipped.body), none.body);
}

TEST_F(HttpE2ETest, ProfilingEndpointsServeProfilesWithoutMiddleware) {
  // The malformed token shows that no token check runs here, and the absent trace header that no
  // tracing does. The long timeout leaves room for the one second of profiling.
  auto cpu = HttpRequest("GET", URL("/driver/pprof/profile?seconds=1"), "",
                         {{"Authorization", "Bearer not-a-token"}}, 20000);
  ASSERT_EQ(cpu.status, 200) << cpu.body;
  EXPECT_FALSE(cpu.headers.contains("x-trace-id"));
  // Guards the copy below: five words are 40 bytes on a 64-bit build, of which memcpy takes the
  // first 24. Copying avoids reading the string's buffer through a pointer of another type.
  ASSERT_GE(cpu.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[3];
  std::memcpy(header, cpu.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);

  auto heap = HttpRequest("GET", URL("/driver/pprof/heap?seconds=1"), "", {}, 20000);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build keeps the sanitizer's allocator: no heap profiles, said so.
  EXPECT_EQ(heap.status, 501) << heap.body;
  return;
#endif
  // The service runs on tcmalloc: heap profiles and its statistics are there.
  ASSERT_EQ(heap.status, 200) << heap.body;
  EXPECT_THAT(heap.body, StartsWith("heap profile: "));
  auto mem = json::parse(HttpRequest("GET", URL("/driver/pprof/memstats")).body);
  EXPECT_EQ(mem["allocator"]["name"], "tcmalloc");
  // The dotted name is one flat key, not a path. If it is missing, get throws on the null value
  // and the test fails.
  EXPECT_GT(mem["allocator"]["generic.current_allocated_bytes"].get<int64_t>(), 0);
}

// By default the HTTP side does not compare a token's project with the request's.
TEST_F(HttpE2ETest, ByDefaultATokenOfAnotherProjectPasses) {
  std::string p1 = authtest::MakeToken(
      authtest::Header("HS256"), authtest::Claims("project", "p1", "u1"), EVP_sha256(), *key_);
  auto res = HttpRequest("GET", URL("/driver/none"), "",
                         {{"Authorization", "Bearer " + p1}, {"x-request-project", "p2"}});
  // 404 is the passing result: the request got beyond the token check and found no route. A
  // refusal would be 401.
  EXPECT_EQ(res.status, 404) << res.body;
}

// By default a request without token passes the token check; the route decides.
TEST_F(HttpE2ETest, ByDefaultAnonymousRequestsPass) {
  // Uses a real route, so that 200 shows the request reached a handler and not merely the no-route
  // answer.
  auto res = HttpRequest("GET", URL("/driver/event"));
  EXPECT_EQ(res.status, 200) << res.body;
}

// The service with tight HTTP bounds (1 KiB bodies, 3 connections, 2-second requests) and the
// project check on.
class HttpStrictE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new std::string(UniqueName("e2e-strict-key"));
    cfg_ = new ServiceConfig{UniqueName("driver-strict"), testsupport::FreePort(),
                             testsupport::FreePort()};
    cfg_->http_timeout = 2;
    // The deeper indent places both keys inside the HTTP section. The tests below depend on these
    // numbers: bodies of 1000 and 1025 bytes lie on either side of 1024, and a fourth connection
    // is one too many.
    cfg_->http_yaml = "      MaxContentLength: 1024\n      MaxConnections: 3\n";
    cfg_->extra_yaml = "  Swagger: true\n  JWTAuth:\n    SigningMethod: HS256\n    SigningKey: " +
                       *key_ + "\n    Expired: 600\n    CheckProject: true\n";
    // The suite takes ownership from the smart pointer, so TearDownTestSuite must delete the
    // process.
    proc_ = StartService(*cfg_).release();
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete cfg_;
    delete key_;
  }
  void SetUp() override { ASSERT_TRUE(proc_->Running()) << proc_->Output(); }

  static std::string URL(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(cfg_->http_port) + target;
  }
  // "Bearer " and a "project" token of `project`.
  static std::string Bearer(const std::string& project) {
    return "Bearer " + authtest::MakeToken(authtest::Header("HS256"),
                                           authtest::Claims("project", project, "u1"),
                                           EVP_sha256(), *key_);
  }

  static inline std::string* key_ = nullptr;
  static inline ServiceConfig* cfg_ = nullptr;
  static inline Process* proc_ = nullptr;
};

// The first case declares 1000 bytes, within the limit, but never sends them: a 404 can come only
// if the route is looked up before the body is read. It carries a token because the project check
// would otherwise answer 401.
TEST_F(HttpStrictE2ETest, BodiesFollowTheConfiguredLimitAndUnroutedBodiesAreNotRead) {
  // The second case is refused on its declared length alone, as no body follows. The third
  // declares no length, so the excess shows only while reading: chunk size 401 is hexadecimal for
  // 1025, one byte over. Both use a profiling path, which needs no token.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"no route, body never sent",
       "POST /driver/none HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer("default") +
           "\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 404"},
      {"declared over the limit",
       "GET /driver/pprof/threads HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked over the limit",
       "GET /driver/pprof/threads HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "401\r\n" +
           std::string(1025, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(httptest::RawExchange(cfg_->http_port, c.bytes, 1500), StartsWith(c.status_line));
  }
}

TEST_F(HttpStrictE2ETest, ConnectionsAndSlowClientsAreBounded) {
  const std::string get = "GET /driver/pprof/threads HTTP/1.1\r\nHost: x\r\n\r\n";
  // A connection still open on the server would take one of the three places, and one of the held
  // connections would then get the 503.
  std::this_thread::sleep_for(200ms);  // the connections of earlier tests are closed
  {
    // Keeps the three connections open until the end of the block. HTTP/1.1 connections persist
    // after an answer, so each goes on occupying its place.
    std::vector<std::unique_ptr<httptest::RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<httptest::RawConnection>(cfg_->http_port));
      ASSERT_TRUE(held.back()->Send(get));
      // Waiting for the answer ensures that the server has accepted and counted this connection
      // before the next one is opened.
      EXPECT_THAT(held.back()->Read(300), StartsWith("HTTP/1.1 200"));
    }
    // Sends nothing: the 503 is the answer to the connection itself, not to a request.
    httptest::RawConnection over(cfg_->http_port);
    EXPECT_THAT(over.Read(1500), StartsWith("HTTP/1.1 503"));
  }
  // An idle connection is closed after the request timeout of two seconds.
  long status = 0;
  // The server may notice the closed connections a little late, so this retries until a place is
  // free. Otherwise the idle connection below could be turned away for the limit instead of timing
  // out.
  for (int i = 0; i < 100 && status != 200; ++i, std::this_thread::sleep_for(20ms)) {
    status = HttpRequest("GET", URL("/driver/pprof/threads")).status;
  }
  ASSERT_EQ(status, 200);
  httptest::RawConnection idle(cfg_->http_port);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < 8s) idle.Read(100, &closed);
  EXPECT_TRUE(closed);
  // The loop gives up after 8 seconds, but the close must come within 5. That leaves 3 seconds of
  // slack over the 2-second timeout on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// With `CheckProject` a token is refused for any project but its own, as on the gRPC side.
TEST_F(HttpStrictE2ETest, ATokenOfAnotherProjectIsRefused) {
  std::string p1 =
      "Bearer " + authtest::MakeToken(authtest::Header("HS256"),
                                      authtest::Claims("project", "p1", "u1"), EVP_sha256(), *key_);
  auto refused = HttpRequest("GET", URL("/driver/none"), "",
                             {{"Authorization", p1}, {"x-request-project", "p2"}});
  EXPECT_EQ(refused.status, 401);
  // The message tells this refusal from one for a bad signature, which also has status 401.
  EXPECT_EQ(json::parse(refused.body)["message"], "元数据中项目id与认证中项目id不一致");
  // The same token with only the project header changed, so the header alone decides between 401
  // and 404.
  auto own = HttpRequest("GET", URL("/driver/none"), "",
                         {{"Authorization", p1}, {"x-request-project", "p1"}});
  EXPECT_EQ(own.status, 404) << own.body;
}

// With `CheckProject` a request without token is refused too, on every route but the
// documentation and the profiling endpoints.
TEST_F(HttpStrictE2ETest, AnonymousRequestsAreRefusedButForDocumentationAndProfiling) {
  // The unrouted path expects 401, not 404, since the token check comes before the no-route
  // answer.
  struct Case {
    const char* method;
    const char* target;
    long status;
  } cases[] = {
      {"PATCH", "/driver/driverInstance/i-1", 401},
      {"GET", "/driver/event", 401},
      {"POST", "/driver/driver/command", 401},
      {"GET", "/driver/none", 401},
      {"GET", "/driver/swagger/index.html", 200},
      {"GET", "/driver/swagger/doc.yaml", 200},
      {"GET", "/driver/pprof/threads", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = HttpRequest(c.method, URL(c.target), std::string(c.method) == "GET" ? "" : "{}",
                           {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
    if (c.status == 401) {
      auto body = json::parse(res.body, nullptr, false);
      // A missing token has its own code, 100010002, while a token with a wrong signature gives
      // 100010001.
      EXPECT_EQ(body.value("code", 0), 100010002) << res.body;
      EXPECT_EQ(body.value("message", ""), "无效令牌或者签名方法") << res.body;
    }
  }
  // A token of the request's project still passes.
  auto own = HttpRequest("GET", URL("/driver/event"), "", {{"Authorization", Bearer("default")}});
  // No x-request-project header is sent, yet a token for "default" passes: a request that names no
  // project counts as belonging to that one.
  EXPECT_EQ(own.status, 200) << own.body;
}

// Starts its own service because both suites above turn Swagger on, and the setting is fixed when
// the process starts.
TEST(HttpE2EDocumentationTest, NoDocumentationWithoutSwagger) {
  ServiceConfig cfg{UniqueName("driver-noswagger"), testsupport::FreePort(),
                    testsupport::FreePort()};
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->Running()) << proc->Output();
  auto res = HttpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(cfg.http_port) + "/driver/swagger/index.html");
  EXPECT_EQ(res.status, 404);
  // The code is the ordinary no-route one, so the documentation path is treated like any unknown
  // path.
  EXPECT_EQ(json::parse(res.body)["code"], 100030003);
}

}  // namespace
}  // namespace e2e
