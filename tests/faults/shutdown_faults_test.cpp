// SIGTERM under mixed load: commands and tag writes held by a driver, list queries and event
// reports. The requests in flight get their answers, the process exits with status 0 once they
// were answered (the connected driver's streams do not hold it to the end of the grace period),
// and its registration is gone from etcd.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driverlink/driver_client.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/faults/faults_fixture.h"
#include "tests/support/http_client.h"

namespace faults {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ShutdownFaultsTest : public FaultsFixture {
 protected:
  std::string ExtraConfig() const override {
    return "App:\n  Server:\n    HTTP:\n      ShutdownTimeout: 30\n";
  }
};

TEST_P(ShutdownFaultsTest, RequestsInFlightAreAnsweredAndTheExitIsClean) {
  auto sim = ServeGroup(e2e::kCmdGroup, {"--delay", "run=2000", "--delay", "writeTag=2000"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(e2e::Registered(ServerName()).size(), 1u);
  const std::string mark = "sigterm-" + Unique();
  const std::vector<std::string> records = {e2e::kRecord1, e2e::kRecord2, e2e::kRecord3};

  std::vector<e2e::CallResult> held;
  std::thread callers([&] {
    held = Concurrently(8, [&](int i) {
      if (i < 6) {
        return Call("POST", "/driver/driver/command",
                    Command(e2e::kCmdTable, records[i % 3], "start", mark));
      }
      return Call("POST", "/driver/driver/speed/tag",
                  {{"table", e2e::kCmdTable},
                   {"tableData", records[i % 3]},
                   {"id", "speed"},
                   {"params", i}});
    });
  });
  // Reads and reports keep coming while the service stops.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, reports{0};
  std::thread readers([&] {
    driverlink::DriverClient reporter(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(GrpcPort()),
                            grpc::InsecureChannelCredentials()),
        {Project(), e2e::kDriverType, "Modbus 驱动", "svc-reporter-" + mark}, {});
    for (int i = 0; !stop; ++i) {
      // Raw requests: refusals once the service has closed its port are expected here.
      if (testsupport::HttpRequest("GET", Url("/driver/driver/list"), "",
                                   {{"x-request-project", Project()}}, 5000)
              .status == 200) {
        reads++;
      }
      const Json doc = {
          {"table", e2e::kTablePump}, {"id", "pump-1"}, {"eventId", mark}, {"data", i}};
      driver::Response response;
      if (reporter
              .Send(driverlink::DriverClient::Report::kEvent, Project(), doc.dump(), &response, 5s)
              .ok() &&
          response.status()) {
        reports++;
      }
    }
  });
  EXPECT_TRUE(e2e::simproc::Eventually(
      [&] { return RequestLines(*sim, "run").size() + RequestLines(*sim, "writeTag").size() >= 8; },
      20s))
      << sim->Output();

  const auto start = Clock::now();
  ServiceProcess().Signal(SIGTERM);
  auto exit_status = ServiceProcess().Wait(30s);
  const auto took = Clock::now() - start;
  callers.join();
  stop = true;
  readers.join();
  std::printf("SIGTERM under load: exit after %.1f ms; %d reads and %d reports answered\n",
              std::chrono::duration<double, std::milli>(took).count(), reads.load(),
              reports.load());

  ASSERT_TRUE(exit_status.has_value()) << "the service did not end\n" << ServiceOutput();
  EXPECT_EQ(*exit_status, 0) << ServiceOutput();
  // Well inside the grace period of 30 s: the driver streams, which never end on their own, end
  // once the held requests were answered (2 s) instead of holding the shutdown to its end.
  EXPECT_LT(took, 20s);
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i].status, 200) << held[i].body << held[i].error;
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(e2e::Registered(ServerName()).empty());
}

INSTANTIATE_TEST_SUITE_P(SQLite, ShutdownFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
