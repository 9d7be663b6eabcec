// Each road of work has its own threads and bounded queue, so that one slow driver, one large
// batch or one stubborn command never stalls unrelated requests, and every bound refuses instead
// of waiting:
// - a batch of 20,000 records is answered at once while other requests keep their pace;
// - drivers that never answer their starts delay neither another group's configuration nor other
//   routes, and reloads of their group hold no request handler while they wait;
// - a command's retries end with its caller's deadline, and a gRPC command still retrying does
//   not hold up shutdown beyond the grace period;
// - a full road answers 503 at once, the batch and retry limits hold.
// The bounds on elapsed time are generous against a loaded machine; they catch a stall (tens of
// seconds), not a slowdown. Measured figures are printed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"
#include "tests/e2e/commands_fixture.h"
#include "tests/e2e/driver_sim_process.h"
#include "tests/support/http_client.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a stall would be: the faults these tests guard against took 10 to 60 seconds. Under
// ThreadSanitizer everything runs several times slower, so the bound is wider there.
#if defined(__SANITIZE_THREAD__)
constexpr auto kPromptly = 8s;
#else
constexpr auto kPromptly = 3s;
#endif
// Drivers of one group that never answer their starts: more than the four threads that once
// served admissions and reloads together.
constexpr int kSilentDrivers = 8;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A "start" command whose retry count is larger than any int; `mark` goes into its params.
Json StubbornCommand(const std::string& table, const std::string& record, const std::string& mark) {
  return {{"table", table},
          {"tableData", record},
          {"name", "start"},
          {"retry", int64_t{1000000000000}},
          {"params", {{"mark", mark}}}};
}

class RoadsTest : public CommandsFixture {
 protected:
  // Few request handlers, so that one held by a waiting reload would show; a request deadline
  // of 8 s and driver answers awaited 5 s; retries bounded only by the caller.
  std::string ExtraConfig() const override {
    return "App:\n  Server:\n    HTTP:\n      Timeout: 8\nTimeout: 5\n"
           "Executors:\n  HTTP:\n    Threads: 8\n"
           "Limits:\n  MaxRetry: 1000000000\n";
  }
};

TEST_P(RoadsTest, AHugeBatchIsAnsweredAtOnceAndLeavesOtherRequestsAlone) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("rec-" + std::to_string(i));
  const Json batch = {{"tableId", kCmdTable},
                      {"tableDataIds", ids},
                      {"type", "async"},
                      {"command", {{"name", "start"}, {"params", {{"mark", "huge"}}}}}};
  auto start = Clock::now();
  auto answered = Call("POST", "/driver/driver/batchRun", batch);
  auto batch_took = Clock::now() - start;
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_TRUE(answered.json.is_string());

  // While the records run: the driver list and a command to the healthy driver.
  start = Clock::now();
  auto list = Call("GET", "/driver/driver/list");
  auto list_took = Clock::now() - start;
  EXPECT_EQ(list.status, 200) << list.body;
  const std::string mark = "beside-" + Unique();
  start = Clock::now();
  auto cmd = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord2, "start", mark));
  auto cmd_took = Clock::now() - start;
  EXPECT_EQ(cmd.status, 200) << cmd.body;
  auto log = Call("GET", "/driver/driver/batchRunLog/" + answered.json.get<std::string>());
  ASSERT_EQ(log.status, 200);
  std::printf("batch of 20000 answered in %.1f ms; meanwhile list %.1f ms, command %.1f ms; "
              "%zu records done by then\n",
              Millis(batch_took), Millis(list_took), Millis(cmd_took), log.json.size());
  EXPECT_LT(batch_took, kPromptly);
  EXPECT_LT(list_took, kPromptly);
  EXPECT_LT(cmd_took, kPromptly);
  EXPECT_LT(log.json.size(), ids.size()) << "the batch had finished: the test proves nothing";
}

TEST_P(RoadsTest, SilentDriversDelayNoOtherGroupAndTheirReloadsHoldNoHandler) {
  // Drivers of one group connect together and never answer their starts: each connection
  // reloads the group, and each reload waits for all of them.
  std::vector<std::unique_ptr<testsupport::Process>> silent;
  std::vector<std::string> ids;
  for (int i = 0; i < kSilentDrivers; ++i) {
    const std::string svc = "silent-" + Unique();
    ids.push_back(svc);
    auto made = Call("POST", "/driver/driverInstance",
                     {{"id", svc},
                      {"name", svc},
                      {"driverType", kDriverType},
                      {"groupId", kSilentGroup},
                      {"runMode", "node"},
                      {"distributed", "all"}});
    ASSERT_EQ(made.status, 200) << made.body;
    silent.push_back(StartDriverSim(svc, {"--health-interval", "0", "--on", "start=none"}));
  }
  for (size_t i = 0; i < silent.size(); ++i) {
    ASSERT_TRUE(silent[i]->WaitForOutput("ready " + ids[i], 30s)) << silent[i]->Output();
  }

  // A driver of another group gets its configuration while the silent ones still hold theirs.
  auto start = Clock::now();
  auto other = ServeGroup(kCmdGroup);
  ASSERT_FALSE(HasFatalFailure());
  auto configured_after = Clock::now() - start;
  std::printf("another group's driver configured after %.1f ms\n", Millis(configured_after));
  EXPECT_LT(configured_after, kPromptly);

  // 70 reloads of the silent group wait for its drivers, more than there were request handlers
  // before reloads answered later; other routes are answered before any of those reloads ends.
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<CallResult> reloads;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 70; ++i) {
    waiting.emplace_back([&] {
      auto r = Call("POST", std::string("/driver/driver/") + kSilentGroup + "/change/config");
      ended++;
      std::lock_guard lock(mu);
      reloads.push_back(std::move(r));
    });
  }
  std::this_thread::sleep_for(1s);  // the reloads reach their drivers
  start = Clock::now();
  auto list = Call("GET", "/driver/driver/list");
  auto list_took = Clock::now() - start;
  EXPECT_EQ(list.status, 200) << list.body;
  auto instances = Call("GET", "/driver/driverInstance");
  EXPECT_EQ(instances.status, 200) << instances.body;
  EXPECT_EQ(ended.load(), 0) << "a reload ended before the other routes were answered";
  std::printf("driver list during 70 waiting reloads: %.1f ms\n", Millis(list_took));
  for (auto& t : waiting) t.join();
  for (const auto& r : reloads) {
    EXPECT_EQ(r.status, 400) << r.body;  // the silent drivers never answered their starts
  }
}

TEST_P(RoadsTest, RetriesEndWhenTheCallersDeadlinePasses) {
  // No driver serves the flaky group in this suite: every attempt fails at once.
  const std::string mark = "stubborn-" + Unique();
  auto start = Clock::now();
  auto answer = Call("POST", "/driver/driver/command", StubbornCommand(kFlakyTable, kFlakyRecord, mark));
  auto took = Clock::now() - start;
  EXPECT_EQ(answer.status, 400) << answer.body;
  // The last attempt either fails on its own (no driver serves the table) or is cut by the
  // deadline in whichever step it was: reading the record or the device from the platform, or
  // waiting for its turn. Each step answers with its own code, and the cut one names the deadline.
  const auto code = answer.json.value("code", int64_t{0});
  const auto detail = answer.json.value("detail", std::string());
  EXPECT_TRUE(code == 130010037 || detail.find("eadline") != std::string::npos) << answer.body;
  const size_t at_answer = PlatformLogsMarked(mark).size();
  std::this_thread::sleep_for(2s);
  const size_t later = PlatformLogsMarked(mark).size();
  std::printf("stubborn command answered after %.1f ms with %zu attempts, %zu two seconds later\n",
              Millis(took), at_answer, later);
  EXPECT_GT(at_answer, 1u) << "the command was retried";
  EXPECT_LE(later, at_answer + 1) << "attempts went on after the caller's deadline";
}

INSTANTIATE_TEST_SUITE_P(SQLite, RoadsTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

// The gRPC command of a platform service that retries without end, then SIGTERM.
class RoadsShutdownTest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    return "App:\n  Server:\n    HTTP:\n      ShutdownTimeout: 3\n"
           "Limits:\n  MaxRetry: 1000000000\n";
  }
};

TEST_P(RoadsShutdownTest, AGrpcCommandStillRetryingDoesNotHoldUpShutdown) {
  const std::string mark = "grpc-stubborn-" + Unique();
  grpc::Status status;
  std::thread call([&] {
    auto stub = driver::DriverService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(GrpcPort()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;  // no deadline: only the service can end the call
    ctx.AddMetadata("authorization", Token());
    ctx.AddMetadata("x-request-project", Project());
    api::UpdateRequest req;
    req.set_data(StubbornCommand(kFlakyTable, kFlakyRecord, mark).dump());
    api::Response reply;
    status = stub->ChangeCommand(&ctx, req, &reply);
  });
  EXPECT_TRUE(simproc::Eventually([&] { return PlatformLogsMarked(mark).size() >= 5; }, 30s))
      << ServiceOutput();

  auto start = Clock::now();
  ServiceProcess().Signal(SIGTERM);
  auto exit_status = ServiceProcess().Wait(30s);
  auto took = Clock::now() - start;
  call.join();
  std::printf("SIGTERM with a retrying gRPC command: exit after %.1f ms (grace 3 s)\n",
              Millis(took));
  ASSERT_TRUE(exit_status.has_value()) << "the service did not end\n" << ServiceOutput();
  EXPECT_EQ(*exit_status, 0) << ServiceOutput();
  EXPECT_LT(took, 3s + kPromptly + 2s);  // the grace, then the clean-up and the final second
}

INSTANTIATE_TEST_SUITE_P(SQLite, RoadsShutdownTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

// Small roads and limits, each met head on.
class RoadBoundsTest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    return "Executors:\n  Command:\n    Threads: 1\n    Queue: 1\n"
           "Limits:\n  BatchMaxRecords: 400\n  MaxRetry: 3\n";
  }
};

TEST_P(RoadBoundsTest, ABatchOverTheLimitIsRefusedWithItsLogEntry) {
  auto ids = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("r-" + std::to_string(i));
    return out;
  };
  const std::string mark = "too-many-" + Unique();
  auto batch = [&](int n) {
    return Json{{"tableId", kCmdTable},
                {"tableDataIds", ids(n)},
                {"type", "sync"},
                {"command", {{"name", "start"}, {"params", {{"mark", mark}}}}}};
  };
  auto refused = Call("POST", "/driver/driver/batchRun", batch(401));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json["code"], 130010051);
  EXPECT_EQ(refused.json["message"], "批量执行的数据条数401超过上限400");
  bool logged = false;
  for (auto& call : PlatformCalls("/core.LogService/Create")) {
    const Json entry = call["request"].value("data", Json());
    logged |= entry.is_object() && entry.value("type", "") == "批量发送指令" &&
              entry.value("message", "") == "批量执行的数据条数401超过上限400";
  }
  EXPECT_TRUE(logged) << "no batch-level log entry for the refusal";
  auto accepted = Call("POST", "/driver/driver/batchRun", batch(400));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
}

TEST_P(RoadBoundsTest, RetriesAreClampedToTheLimitWithAWarning) {
  const std::string mark = "clamped-" + Unique();
  auto answer = Call("POST", "/driver/driver/command", StubbornCommand(kFlakyTable, kFlakyRecord, mark));
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(PlatformLogsMarked(mark).size(), 4u) << "the first attempt and MaxRetry (3) more";
  EXPECT_NE(ServiceOutput().find("指令重试次数 1000000000000 超过上限 3"), std::string::npos);
}

TEST_P(RoadBoundsTest, AFullCommandRoadRefusesAtOnceAndRecovers) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  // One command thread and one waiting place: a burst of commands overflows it.
  std::mutex mu;
  std::vector<CallResult> answers;
  std::vector<std::thread> burst;
  for (int i = 0; i < 40; ++i) {
    burst.emplace_back([&, i] {
      auto r = Call("POST", "/driver/driver/command",
                    Command(kCmdTable, kRecord2, "start", "burst-" + std::to_string(i)));
      std::lock_guard lock(mu);
      answers.push_back(std::move(r));
    });
  }
  for (auto& t : burst) t.join();
  int done = 0, busy = 0;
  for (const auto& r : answers) {
    if (r.status == 200) {
      done++;
    } else {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.json["code"], 100030005) << r.body;
      EXPECT_EQ(r.json["message"], "服务繁忙,command任务队列已满,请稍后重试") << r.body;
      busy++;
    }
  }
  std::printf("burst of 40 commands on one command thread: %d done, %d refused\n", done, busy);
  EXPECT_GT(busy, 0) << "the queue bound never refused";
  EXPECT_GT(done, 0);
  auto after = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord2, "start", "after"));
  EXPECT_EQ(after.status, 200) << after.body;
}

INSTANTIATE_TEST_SUITE_P(SQLite, RoadBoundsTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

// One request handler and one waiting place.
class HttpRoadBoundTest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    return "Executors:\n  HTTP:\n    Threads: 1\n    Queue: 1\n";
  }
};

TEST_P(HttpRoadBoundTest, AFullHandlerQueueIsAnswered503AtOnce) {
  // A profile holds the only handler for three seconds, a second request waits for it.
  std::atomic<bool> profiled{false};
  std::thread profile([&] {
    testsupport::HttpRequest("GET", Url("/driver/pprof/profile?seconds=3"), "", {}, 20000);
    profiled = true;
  });
  std::this_thread::sleep_for(500ms);
  CallResult queued;
  std::thread second([&] { queued = Call("GET", "/driver/driver/list"); });
  std::this_thread::sleep_for(500ms);
  auto refused = Call("POST", "/driver/driver/command", Command(kCmdTable, kRecord1, "start", "x"));
  EXPECT_FALSE(profiled.load()) << "the refusal waited for the handler";
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, "服务繁忙,http任务队列已满,请稍后重试");
  EXPECT_EQ(refused.Header("retry-after"), "1");
  profile.join();
  second.join();
  EXPECT_EQ(queued.status, 200) << "the queued request is served once the handler is free";
}

INSTANTIATE_TEST_SUITE_P(SQLite, HttpRoadBoundTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
