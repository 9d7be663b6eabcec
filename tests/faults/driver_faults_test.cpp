// Drivers that fail while they hold work: killed outright with commands, tag writes and batches
// in flight, then back under the same id; and a driver that stops reading its streams (a hung
// process, SIGSTOP) while commands pile up for it. Every caller gets its answer within its bound,
// what was acknowledged is recorded, and other drivers keep being served.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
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
using e2e::CallResult;

// Codes of a request whose driver went away or never answered.
const std::set<int64_t> kDriverGone = {130010012, 130010026, 130010027, 130010028};

// "<code>×<n> ..., slowest <ms> ms" of the answers and how long each took.
std::string Summary(const std::vector<CallResult>& answers,
                    const std::vector<Clock::duration>& took) {
  std::map<int64_t, int> codes;
  for (const auto& a : answers) codes[a.json.is_object() ? a.json.value("code", int64_t{0}) : 0]++;
  std::string out;
  for (const auto& [code, n] : codes) out += std::to_string(code) + "×" + std::to_string(n) + " ";
  const auto slowest = *std::max_element(took.begin(), took.begin() + answers.size());
  return out + "slowest " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()) +
         " ms";
}

class DriverFaultsTest : public FaultsFixture {
 protected:
  // Requests end after 10 s: a caller answered sooner was answered because its driver went,
  // not because its wait ran out.
  std::string ExtraConfig() const override {
    return "App:\n  Server:\n    HTTP:\n      Timeout: 10\n";
  }

  // Waits (bounded) until `sim` has received `n` requests on `stream`.
  static bool Received(const testsupport::Process& sim, const std::string& stream, size_t n) {
    return e2e::simproc::Eventually([&] { return RequestLines(sim, stream).size() >= n; }, 20s);
  }
};

TEST_P(DriverFaultsTest, AKilledDriverFailsWhatItHeldAndServesAgainUnderTheSameId) {
  const std::string svc = "svc-killed-" + Unique();
  const std::vector<std::string> slow = {"--delay",       "run=8000", "--delay",
                                         "writeTag=8000", "--delay",  "batchRun=8000"};
  auto sim = ServeGroupAs(svc, e2e::kCmdGroup, slow);
  ASSERT_FALSE(HasFatalFailure());

  const std::string mark = "killed-" + Unique();
  const std::vector<std::string> records = {e2e::kRecord1, e2e::kRecord2, e2e::kRecord3};
  std::vector<CallResult> answers;
  std::vector<Clock::duration> took(6);
  std::thread callers([&] {
    answers = Concurrently(6, [&](int i) {
      const auto start = Clock::now();
      CallResult r;
      if (i < 3) {
        r = Call("POST", "/driver/driver/command",
                 Command(e2e::kCmdTable, records[i], "start", mark + "-" + std::to_string(i)));
      } else if (i < 5) {
        r = Call("POST", "/driver/driver/speed/tag",
                 {{"table", e2e::kCmdTable},
                  {"tableData", records[i - 3]},
                  {"id", "speed"},
                  {"params", i}});
      } else {
        r = Call("POST", "/driver/driver/batchRun",
                 {{"tableId", e2e::kCmdTable},
                  {"tableDataIds", records},
                  {"type", "all"},
                  {"command", {{"name", "start"}, {"params", {{"mark", mark + "-all"}}}}}});
      }
      took[i] = Clock::now() - start;
      return r;
    });
  });
  // An async batch too: answered at once, its records held by the driver.
  auto batch = Call("POST", "/driver/driver/batchRun",
                    {{"tableId", e2e::kCmdTable},
                     {"tableDataIds", records},
                     {"type", "async"},
                     {"command", {{"name", "start"}, {"params", {{"mark", mark + "-async"}}}}}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  const bool held =
      Received(*sim, "run", 6) && Received(*sim, "writeTag", 2) && Received(*sim, "batchRun", 1);
  sim->Signal(SIGKILL);
  callers.join();
  ASSERT_TRUE(held) << sim->Output();

  // A batch of type "all" answers its id; its outcome is in its log.
  ASSERT_EQ(answers[5].status, 200) << answers[5].body;
  Json all_log = BatchLogOnceFilled(answers[5].json.get<std::string>(), 1);
  EXPECT_TRUE(all_log.contains("batchRun") && all_log["batchRun"] != e2e::kBatchDone)
      << all_log.dump();
  EXPECT_LT(took[5], 9s);
  answers.pop_back();
  std::printf("killed driver: answers %s\n", Summary(answers, took).c_str());
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 400) << answers[i].body;
    EXPECT_TRUE(kDriverGone.count(answers[i].json.value("code", int64_t{0}))) << answers[i].body;
    // Answered when the driver went, before the answer wait of 10 s ran out.
    EXPECT_LT(took[i], 9s) << answers[i].body;
  }
  // Each command's attempt is on record as failed.
  for (int i = 0; i < 3; ++i) {
    auto instructs = InstructsMarked(mark + "-" + std::to_string(i));
    ASSERT_EQ(instructs.size(), 1u) << i;
    ASSERT_TRUE(instructs[0]["logs"].is_array()) << instructs[0].dump();
    EXPECT_EQ(instructs[0]["logs"].back().value("status", ""), "失败") << instructs[0].dump();
  }
  // The async batch's records all end, none of them as done.
  Json log = BatchLogOnceFilled(batch.json.get<std::string>(), records.size());
  ASSERT_EQ(log.size(), records.size()) << log.dump();
  for (const auto& [record, outcome] : log.items()) EXPECT_NE(outcome, e2e::kBatchDone) << record;

  // The same driver comes back and is served again.
  auto back = ConnectAs(svc);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(ServedAgain(e2e::kCmdTable, e2e::kRecord1, mark + "-again"));
}

TEST_P(DriverFaultsTest, ADriverThatStopsReadingFailsOnlyItsOwnRequests) {
  auto healthy = ServeGroup(e2e::kCmdGroup);
  ASSERT_FALSE(HasFatalFailure());
  auto stalled = ServeGroup(e2e::kSilentGroup);
  ASSERT_FALSE(HasFatalFailure());
  stalled->Signal(SIGSTOP);

  // Commands of 256 KB each: far more than the stream's window, so the service's sends to the
  // stalled driver back up.
  const std::string filler(256 * 1024, 'x');
  const std::string mark = "stalled-" + Unique();
  std::vector<Clock::duration> took(24);
  std::vector<CallResult> stuck;
  std::thread callers([&] {
    stuck = Concurrently(24, [&](int i) {
      const auto start = Clock::now();
      Json cmd = Command(e2e::kSilentTable, e2e::kSilentRecord, "start", mark);
      cmd["params"]["filler"] = filler;
      auto r = Call("POST", "/driver/driver/command", cmd);
      took[i] = Clock::now() - start;
      return r;
    });
  });
  std::this_thread::sleep_for(2s);
  // Meanwhile the healthy driver and the other routes are served.
  for (int i = 0; i < 5; ++i) {
    auto r = Call("POST", "/driver/driver/command",
                  Command(e2e::kCmdTable, e2e::kRecord1, "start", "beside-" + mark));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Call("GET", "/driver/driver/list").status, 200);
  }
  callers.join();
  std::printf("stalled driver: answers %s\n", Summary(stuck, took).c_str());
  for (size_t i = 0; i < stuck.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stuck[i].status, 400) << stuck[i].body;
    EXPECT_TRUE(kDriverGone.count(stuck[i].json.value("code", int64_t{0}))) << stuck[i].body;
    EXPECT_LT(took[i], kAnswerBound);
  }

  // Once it reads again, it is served again.
  stalled->Signal(SIGCONT);
  EXPECT_TRUE(ServedAgain(e2e::kSilentTable, e2e::kSilentRecord, mark + "-again"))
      << ServiceOutput();
}

INSTANTIATE_TEST_SUITE_P(SQLite, DriverFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
