// The HTTP side of the running service: trace header, no-route answer, token refusal, gzip,
// profiling endpoints and the documentation route (its page in a browser: swagger_browser_test).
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

std::string Unique(const char* base) {
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// The service with documentation, compression, a signing key and the repository's message
// catalogue in its locale directory.
class HttpE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new std::string(Unique("e2e-signing-key"));
    cfg_ =
        new ServiceConfig{Unique("driver-http"), testsupport::FreePort(), testsupport::FreePort()};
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
    std::filesystem::path locales = std::filesystem::path(config).parent_path() / "locales";
    std::filesystem::create_directories(locales);
    std::filesystem::copy_file(testsupport::SourcePath("configs/locales/zh.yaml"),
                               locales / "zh.yaml");
    proc_ = new Process(testsupport::BinaryPath("cmd/driver/driver"), {"-c", config});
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
  void SetUp() override { ASSERT_TRUE(proc_->Running()) << proc_->Output(); }

  static std::string URL(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(cfg_->http_port) + target;
  }

  static inline std::string* key_ = nullptr;
  static inline ServiceConfig* cfg_ = nullptr;
  static inline Process* proc_ = nullptr;
};

TEST_F(HttpE2ETest, TraceHeaderNoRouteTokenRefusalAndCompression) {
  auto none = HttpRequest("GET", URL("/driver/none"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(
      none.body,
      R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");
  EXPECT_THAT(none.headers["x-trace-id"], StartsWith("trace-id-"));

  // Outside the prefix there is no trace.
  auto outside = HttpRequest("GET", URL("/none"));
  EXPECT_EQ(outside.status, 404);
  EXPECT_FALSE(outside.headers.contains("x-trace-id"));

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
  EXPECT_THAT(proc_->Output(), ::testing::Not(HasSubstr(forged.substr(forged.rfind('.') + 1))));

  auto zipped = HttpRequest("GET", URL("/driver/none"), "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  EXPECT_EQ(Gunzip(zipped.body), none.body);
}

TEST_F(HttpE2ETest, ProfilingEndpointsServeProfilesWithoutMiddleware) {
  auto cpu = HttpRequest("GET", URL("/driver/pprof/profile?seconds=1"), "",
                         {{"Authorization", "Bearer not-a-token"}}, 20000);
  ASSERT_EQ(cpu.status, 200) << cpu.body;
  EXPECT_FALSE(cpu.headers.contains("x-trace-id"));
  ASSERT_GE(cpu.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[3];
  std::memcpy(header, cpu.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);

  // The service runs on tcmalloc: heap profiles and its statistics are there.
  auto heap = HttpRequest("GET", URL("/driver/pprof/heap?seconds=1"), "", {}, 20000);
  ASSERT_EQ(heap.status, 200) << heap.body;
  EXPECT_THAT(heap.body, StartsWith("heap profile: "));
  auto mem = json::parse(HttpRequest("GET", URL("/driver/pprof/memstats")).body);
  EXPECT_EQ(mem["allocator"]["name"], "tcmalloc");
  EXPECT_GT(mem["allocator"]["generic.current_allocated_bytes"].get<int64_t>(), 0);
}

TEST(HttpE2EDocumentationTest, NoDocumentationWithoutSwagger) {
  ServiceConfig cfg{Unique("driver-noswagger"), testsupport::FreePort(), testsupport::FreePort()};
  auto proc = StartService(cfg);
  ASSERT_TRUE(proc->Running()) << proc->Output();
  auto res = HttpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(cfg.http_port) + "/driver/swagger/index.html");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body)["code"], 100030003);
}

}  // namespace
}  // namespace e2e
