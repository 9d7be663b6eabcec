// The platform's services hang (platform-sim frozen with SIGSTOP) while a command waits for its
// driver and while batches run: every caller gets an answer within its bound, clear errors where
// the platform was needed, and the service works again once the platform answers.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/driver_sim_process.h"
#include "tests/faults/faults_fixture.h"

namespace faults {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlatformFaultsTest : public FaultsFixture {
 protected:
  // Platform calls are bounded by 3 s, requests by 15 s.
  std::string ExtraConfig() const override {
    return "App:\n  API:\n    Timeout: 3\n  Server:\n    HTTP:\n      Timeout: 15\n";
  }
  void TearDown() override {
    SignalPlatform(SIGCONT);  // never leave it frozen for the suite's end
    FaultsFixture::TearDown();
  }
};

TEST_P(PlatformFaultsTest, AHungPlatformMidCommandAndMidBatchEndsInAnswers) {
  auto sim = ServeGroup(e2e::kCmdGroup, {"--delay", "run=2000"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "platform-" + Unique();
  const std::vector<std::string> records = {e2e::kRecord1, e2e::kRecord2, e2e::kRecord3};

  // A command that is with its driver when the platform hangs.
  e2e::CallResult held;
  Clock::duration held_took{};
  std::thread holder([&] {
    const auto start = Clock::now();
    held = Call("POST", "/driver/driver/command",
                Command(e2e::kCmdTable, e2e::kRecord1, "start", mark + "-held"));
    held_took = Clock::now() - start;
  });
  EXPECT_TRUE(e2e::simproc::Eventually([&] { return !RequestLines(*sim, "run").empty(); }, 20s));
  SignalPlatform(SIGSTOP);

  // Commands and batches sent while it hangs.
  std::vector<Clock::duration> took(3);
  auto during = Concurrently(3, [&](int i) {
    const auto start = Clock::now();
    e2e::CallResult r;
    if (i == 0) {
      r = Call("POST", "/driver/driver/command",
               Command(e2e::kCmdTable, e2e::kRecord2, "start", mark + "-during"));
    } else {
      r = Call("POST", "/driver/driver/batchRun",
               {{"tableId", e2e::kCmdTable},
                {"tableDataIds", records},
                {"type", i == 1 ? "async" : "sync"},
                {"command", {{"name", "start"}, {"params", {{"mark", mark + "-batch"}}}}}});
    }
    took[i] = Clock::now() - start;
    return r;
  });
  holder.join();

  std::printf(
      "hung platform: held command %ld after %lld ms; command %ld %s, async batch %ld, "
      "sync batch %ld; slowest %lld ms\n",
      held.status,
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(held_took).count(),
      during[0].status, during[0].body.c_str(), during[1].status, during[2].status,
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
          *std::max_element(took.begin(), took.end()))
          .count());
  // The held command had what it needed from the platform before it hung.
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_LT(held_took, kAnswerBound);
  for (size_t i = 0; i < during.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(during[i].status == 200 || during[i].status == 400) << during[i].body;
    EXPECT_LT(took[i], kAnswerBound);
    if (during[i].status == 400) EXPECT_GT(during[i].json.value("code", int64_t{0}), 0);
  }
  // Each batch's records all end while the platform still hangs.
  for (int i = 1; i < 3; ++i) {
    if (during[i].status != 200) continue;
    Json log = BatchLogOnceFilled(during[i].json.get<std::string>(), records.size());
    EXPECT_EQ(log.size(), records.size()) << log.dump();
    std::printf("batch %d log: %s\n", i, log.dump().c_str());
  }

  SignalPlatform(SIGCONT);
  EXPECT_TRUE(ServedAgain(e2e::kCmdTable, e2e::kRecord3, mark + "-again"));
}

INSTANTIATE_TEST_SUITE_P(SQLite, PlatformFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
