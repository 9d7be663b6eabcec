// Commands that wait on a driver never hold the service up: while many commands wait on a
// driver-sim that never answers, other requests (a record query, a command to a healthy driver)
// are answered before any of those waits ends; then the waits end with 130010028 and the service
// still serves. The service runs with a short request time (Server.HTTP.Timeout, which bounds a
// REST command's wait) so that the test takes seconds; the test checks the order of events, not
// how long they took.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/commands_fixture.h"
#include "tests/e2e/driver_sim_process.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWaiting = 200;
// Long enough for every waiting command to reach the silent driver first on a busy machine.
constexpr int kRequestSeconds = 15;

class CommandsWaitTest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    const std::string t = std::to_string(kRequestSeconds);
    return "App:\n  Server:\n    HTTP:\n      Timeout: " + t + "\nTimeout: " + t + "\n";
  }
};

TEST_P(CommandsWaitTest, WaitingCommandsDoNotHoldOtherRequests) {
  auto silent = ServeGroup(kSilentGroup, {"--on", "run=none"});
  ASSERT_FALSE(HasFatalFailure());
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<int> ended{0};
  std::mutex mu;  // guards answers
  std::vector<CallResult> answers;
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      auto r = Call("POST", "/driver/driver/command",
                    Command(kSilentTable, kSilentRecord, "start", "wait-" + std::to_string(i)));
      ended++;
      std::lock_guard lock(mu);
      answers.push_back(std::move(r));
    });
  }
  // Every command reaches the silent driver before the first of them gives up.
  simproc::Eventually(
      [&] { return ended.load() > 0 || RequestLines(*silent, "run").size() >= size_t{kWaiting}; },
      90s);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(RequestLines(*silent, "run").size(), static_cast<size_t>(kWaiting));

  // Meanwhile a query and a command to a healthy driver are answered, all before any wait ended.
  auto events = Call("GET", "/driver/event");
  EXPECT_EQ(events.status, 200) << events.body;
  const std::string mark = "live-" + Unique();
  auto live = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord2, "start", mark));
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.json["params"]["mark"], mark);
  EXPECT_EQ(ended.load(), 0) << "a waiting command ended before the other requests were answered";

  for (auto& t : waiting) t.join();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kWaiting));
  int timed_out = 0;
  for (const auto& r : answers) timed_out += r.status == 400 && r.json["code"] == 130010028;
  EXPECT_EQ(timed_out, kWaiting) << answers.front().body;

  // And the service still serves.
  EXPECT_EQ(Call("GET", "/driver/event").status, 200);
  auto again = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord2, "start", mark));
  EXPECT_EQ(again.status, 200) << again.body;
}

INSTANTIATE_TEST_SUITE_P(SQLite, CommandsWaitTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
