// The API documentation page of the running service in headless Chromium: the viewer loads, reads
// the OpenAPI document from the service and lists the routes. Skipped, with a message, only on a
// machine without Chromium (scripts/install-deps.sh installs Debian's `chromium`).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/service_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Process;

// The first executable `chromium` on PATH, then Debian's own path; "" when there is none.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return ::access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
}

TEST(SwaggerBrowserTest, TheDocumentationPageListsTheRoutes) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install -y chromium): the documentation "
                    "page was not rendered";
  }
  ServiceConfig cfg{"driver-swagger-browser-" + std::to_string(::getpid()), testsupport::FreePort(),
                    testsupport::FreePort()};
  cfg.extra_yaml = "  Swagger: true\n";
  auto service = StartService(cfg);
  ASSERT_TRUE(service->Running()) << service->Output();
  const std::string page =
      "http://127.0.0.1:" + std::to_string(cfg.http_port) + "/driver/swagger/index.html";
  ASSERT_EQ(testsupport::HttpRequest("GET", page).status, 200);

  // --virtual-time-budget lets the page run its scripts (fetching the document, rendering) before
  // --dump-dom prints the resulting document.
  Process browser(
      chromium, {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + testsupport::TempDir(), "--virtual-time-budget=20000",
                 "--dump-dom", page});
  ASSERT_TRUE(browser.Wait(90s).has_value()) << "chromium did not finish within 90 s";
  const std::string dom = browser.Output();
  // The viewer rendered (its root element holds the rendered operations) ...
  EXPECT_THAT(dom, HasSubstr("class=\"swagger-ui\"")) << dom.substr(0, 2000);
  // ... and lists the routes of the document, read from the service: one per kind of route.
  for (const char* route : {"/driver/driver/command", "/driver/driver/{id}/schema",
                            "/driver/installInfo/{id}", "/driver/driverInstance/{id}",
                            "/driver/instruct", "/driver/instructLog/{id}", "/driver/event"}) {
    EXPECT_THAT(dom, HasSubstr(std::string("data-path=\"") + route + "\"")) << route;
  }
}

}  // namespace
}  // namespace e2e
