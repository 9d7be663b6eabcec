// The database restarted under load: a driver reporting events and callers running commands
// while PostgreSQL or MariaDB is killed and started again. Every report the service acknowledged
// is in the table afterwards, every report and command is answered (stored, or refused with its
// code), and the service stores again on its own once the database is back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driverlink/driver_client.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/faults/faults_fixture.h"

namespace faults {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class DatabaseFaultsTest : public FaultsFixture {};

// Runs `step` every `every` on a thread of its own until Stop().
class Loop {
 public:
  Loop(std::chrono::milliseconds every, std::function<void(int)> step)
      : thread_([this, every, step = std::move(step)] {
          for (int i = 0; !stop_; ++i) {
            step(i);
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Loop() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_P(DatabaseFaultsTest, ReportsAndCommandsAcrossADatabaseRestart) {
  auto sim = ServeGroup(e2e::kCmdGroup);
  ASSERT_FALSE(HasFatalFailure());
  const std::string u = Unique();
  const char* server = dialect() == e2e::Dialect::kPostgres ? "pg" : "mysql";

  // The reporting driver: unary Event calls, no streams needed.
  driverlink::DriverClient reporter(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(GrpcPort()),
                          grpc::InsecureChannelCredentials()),
      {Project(), e2e::kDriverType, "Modbus 驱动", "svc-reporter-" + u}, {});
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::map<std::string, int> refused;  // by the service's code, or the transport's status
  bool last_report_stored = false;
  Loop reports(50ms, [&](int i) {
    const std::string id = "db-" + u + "-" + std::to_string(i);
    const Json doc = {{"table", e2e::kTablePump}, {"id", "pump-1"}, {"eventId", id}, {"data", i}};
    driver::Response response;
    auto status = reporter.Send(driverlink::DriverClient::Report::kEvent, Project(), doc.dump(),
                                &response, 20s);
    std::lock_guard lock(mu);
    last_report_stored = status.ok() && response.status();
    if (last_report_stored) {
      acknowledged.push_back(id);
    } else {
      refused[status.ok() ? std::to_string(response.code())
                          : "grpc " + std::to_string(status.error_code())]++;
    }
  });
  std::vector<std::pair<std::string, e2e::CallResult>> commands;
  Loop callers(200ms, [&](int i) {
    const std::string mark = "db-cmd-" + u + "-" + std::to_string(i);
    auto r = Call("POST", "/driver/driver/command",
                  Command(e2e::kCmdTable, e2e::kRecord1, "start", mark));
    std::lock_guard lock(mu);
    commands.emplace_back(mark, std::move(r));
  });

  std::this_thread::sleep_for(2s);
  PrivateServers::Halt(server);
  std::this_thread::sleep_for(4s);
  PrivateServers::Resume();
  ASSERT_FALSE(HasFatalFailure());
  // Long enough for the pool to find the database again and for both loops to succeed again.
  std::this_thread::sleep_for(8s);
  reports.Stop();
  callers.Stop();

  std::string outcomes;
  for (const auto& [why, n] : refused) outcomes += " " + why + "×" + std::to_string(n);
  std::printf("%s restart: %zu reports acknowledged, refused:%s; %zu commands\n", server,
              acknowledged.size(), outcomes.c_str(), commands.size());
  // The transport never timed out: every report was answered by the service.
  for (const auto& [why, n] : refused) EXPECT_EQ(why.rfind("grpc", 0), std::string::npos) << why;

  // Every acknowledged report is stored.
  const Json doc = {{"filter", {{"event", {{"$in", acknowledged}}}}},
                    {"project", {{"event", 1}}},
                    {"limit", 100000}};
  auto stored = Call("GET", "/driver/event" + QueryParam(doc.dump()));
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::set<std::string> found;
  for (const auto& e : stored.json) found.insert(e.value("event", ""));
  for (const auto& id : acknowledged) EXPECT_TRUE(found.count(id)) << id << " was acknowledged";

  // Every command was answered; each answered success left its instruct.
  size_t succeeded = 0;
  for (const auto& [mark, r] : commands) {
    SCOPED_TRACE(mark);
    ASSERT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body << r.error;
    if (r.status == 400) {
      EXPECT_GT(r.json.value("code", int64_t{0}), 0) << r.body;
      continue;
    }
    ++succeeded;
    EXPECT_EQ(InstructsMarked(mark).size(), 1u);
  }
  // Both kinds of work succeed again after the restart.
  ASSERT_FALSE(acknowledged.empty());
  EXPECT_TRUE(last_report_stored) << "the service did not store again after the restart";
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().second.status, 200) << commands.back().second.body;
  EXPECT_GT(succeeded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Databases, DatabaseFaultsTest,
                         ::testing::Values(e2e::Dialect::kPostgres, e2e::Dialect::kMySQL),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
