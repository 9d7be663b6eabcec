// GET /driver/metrics of the real service during real traffic: commands answered by driver-sim, a
// group reload, an event report, requests to a route template and to no route. Every scrape
// passes `promtool check metrics`; the counters move exactly as the traffic says; raw paths never
// become label values; the scrape needs the configured bearer token and no platform token.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/commands_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kScrapeToken[] = "scrape-secret-7d1";

// Sample lines by series ("name{labels}"), comments left out.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double At(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? 0 : it->second;
}

// The series of family `name`, for failure messages.
std::string SeriesOf(const Samples& s, const std::string& name) {
  std::string out;
  for (const auto& [series, value] : s) {
    if (series.starts_with(name + "{") || series == name) {
      out += series + " " + std::to_string(value) + "\n";
    }
  }
  return out;
}

// The sum of the series that begin with `prefix` (a name and its first labels).
double SumOf(const Samples& s, const std::string& prefix) {
  double sum = 0;
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.starts_with(prefix); ++it) {
    sum += it->second;
  }
  return sum;
}

std::string Http(const std::string& route, const std::string& method, int status) {
  return "driver_http_requests_total{route=\"" + route + "\",method=\"" + method + "\",status=\"" +
         std::to_string(status) + "\"}";
}

class MetricsE2ETest : public CommandsFixture {
 protected:
  std::string ExtraConfig() const override {
    return std::string("App:\n  Metrics:\n    Token: ") + kScrapeToken + "\n";
  }

  // A scrape with the token (and no platform token); checked against the API document.
  std::string Scrape() {
    auto r = Call("GET", "/driver/metrics", nullptr,
                  {{"Authorization", std::string("Bearer ") + kScrapeToken}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  // promtool's verdict on a scrape: exit status 0 and nothing to say.
  static ::testing::AssertionResult PromtoolAccepts(const std::string& text) {
    const std::string file = testsupport::TempDir() + "/scrape.txt";
    std::ofstream(file) << text;
    testsupport::Process check("/bin/sh", {"-c", "exec promtool check metrics < " + file});
    auto status = check.Wait(60s);
    if (status == 0 && check.Output().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "promtool: status " << (status ? std::to_string(*status) : "none") << ": "
           << check.Output();
  }

  // Scrapes until `done` holds for the samples (bounded): for what finishes after the answer
  // that caused it (flow starts, stream ends).
  Samples ScrapeUntil(const std::function<bool(const Samples&)>& done) {
    Samples s = ParseSamples(Scrape());
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !done(s) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      s = ParseSamples(Scrape());
    }
    return s;
  }
};

TEST_P(MetricsE2ETest, ScrapesDuringTrafficPassPromtoolAndCountTheTraffic) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  // The sim's start stream reloaded its group when it was registered; the reload ends once the
  // sim answered its start request.
  const std::string stream_reloads = "driver_reloads_total{trigger=\"stream\",outcome=\"ok\"}";
  const Samples before = ScrapeUntil([&](const Samples& s) { return At(s, stream_reloads) >= 1; });
  EXPECT_GE(At(before, stream_reloads), 1);
  ASSERT_GE(At(before, "driver_link_services"), 1);
  EXPECT_GE(At(before, "driver_link_streams{kind=\"run\"}"), 1);

  // Commands from another thread while this one scrapes.
  constexpr int kCommands = 4;
  std::atomic<bool> traffic_done{false};
  std::vector<long> statuses;
  std::thread traffic([&] {
    for (int i = 0; i < kCommands; ++i) {
      auto r = Call("POST", "/driver/driver/command",
                    Command(kCmdTable, kRecord1, "start", "metrics-" + Unique()));
      statuses.push_back(r.status);
    }
    traffic_done = true;
  });
  std::vector<std::string> scrapes;
  do {
    scrapes.push_back(Scrape());
  } while (!traffic_done);
  traffic.join();
  EXPECT_EQ(statuses, std::vector<long>(kCommands, 200));
  for (const auto& text : scrapes) EXPECT_TRUE(PromtoolAccepts(text));

  // A reload through the route, two requests to one route template, one to no route.
  auto reload =
      Call("POST", std::string("/driver/driver/") + kCmdGroup + "/change/config", Json::object());
  EXPECT_EQ(reload.status, 200) << reload.body;
  const std::string unique = Unique();
  for (const char* id : {"metrics-a-", "metrics-b-"}) {
    auto got = Call("GET", "/driver/driverInstance/" + std::string(id) + unique);
    EXPECT_NE(got.status, 0);
  }
  // Not through Call, which would report a route the document lacks.
  auto lost = testsupport::HttpRequest("GET", Url("/driver/nowhere-" + unique), "", {});
  EXPECT_EQ(lost.status, 404);

  // One event report from a second driver.
  const std::string svc = "metrics-sim-" + unique;
  Json event = {
      {"table", kCmdTable}, {"id", kRecord1}, {"eventId", "metrics-" + unique}, {"data", 1}};
  auto reporter = StartDriverSim(
      svc, {"--streams", "schema,run,writeTag,batchRun,debug", "--event", event.dump()});
  ASSERT_TRUE(reporter->WaitForOutput("report " + svc + " Event ", 20s)) << reporter->Output();

  const std::string command_ok =
      "driver_command_duration_seconds_count{op=\"command\",outcome=\"ok\"}";
  const std::string event_calls =
      "driver_grpc_calls_total{method=\"/driver.DriverService/Event\",code=\"OK\"}";
  const std::string flow_ok = "driver_flow_starts_total{kind=\"command\",outcome=\"ok\"}";
  // Each command on the record starts the "send" and the "success" flow, on the flow road.
  const Samples after = ScrapeUntil([&](const Samples& s) {
    return At(s, flow_ok) - At(before, flow_ok) >= 2 * kCommands &&
           At(s, event_calls) > At(before, event_calls);
  });
  auto grew = [&](const std::string& series) { return At(after, series) - At(before, series); };

  EXPECT_EQ(grew(Http("/driver/driver/command", "POST", 200)), kCommands);
  EXPECT_EQ(grew(command_ok), kCommands);
  EXPECT_EQ(grew("driver_link_answers_total{kind=\"run\",outcome=\"answered\"}"), kCommands);
  EXPECT_EQ(grew("driver_link_answer_duration_seconds_count{kind=\"run\"}"), kCommands);
  EXPECT_EQ(grew("driver_link_answers_total{kind=\"run\",outcome=\"expired\"}"), 0);
  EXPECT_EQ(At(after, "driver_link_requests_in_flight{kind=\"run\"}"), 0);
  EXPECT_EQ(grew(flow_ok), 2 * kCommands) << SeriesOf(after, "driver_flow_starts_total");
  EXPECT_EQ(grew("driver_reloads_total{trigger=\"http\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(grew("driver_reload_duration_seconds_count{trigger=\"http\"}"), 1);
  EXPECT_GE(grew("driver_link_answers_total{kind=\"start\",outcome=\"answered\"}"), 1);
  EXPECT_EQ(grew(event_calls), 1);
  EXPECT_EQ(grew("driver_events_total{outcome=\"stored\"}"), 1);
  EXPECT_EQ(grew("driver_events_total{outcome=\"refused\"}"), 0);
  EXPECT_EQ(grew(Http("unmatched", "GET", 404)), 1);
  const std::string by_template =
      R"(driver_http_requests_total{route="/driver/driverInstance/:id",method="GET",)";
  EXPECT_EQ(SumOf(after, by_template) - SumOf(before, by_template), 2);
  EXPECT_GE(At(after, "driver_link_services"), 2);
  EXPECT_GE(At(after, "driver_link_streams{kind=\"debug\"}"), 2);
  // The roads, the store and the process report too.
  EXPECT_GT(At(after, "driver_executor_threads{executor=\"command\"}"), 0);
  EXPECT_GT(At(after, "driver_executor_threads{executor=\"http\"}"), 0);
  EXPECT_EQ(At(after, "driver_executor_refused_total{executor=\"command\"}"), 0);
  EXPECT_GE(At(after, "driver_db_connections_open"), 1);
  EXPECT_GT(At(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(At(after, "process_threads"), 10);
  EXPECT_GT(At(after, "process_open_fds"), 5);

  // The reporting driver goes: each of its five streams is counted as one finished call, and it
  // is no longer connected.
  reporter.reset();
  const std::string run_streams =
      R"(driver_grpc_calls_total{method="/driver.DriverService/RunStream",)";
  const Samples gone = ScrapeUntil([&](const Samples& s) {
    return SumOf(s, run_streams) > SumOf(after, run_streams) &&
           At(s, "driver_link_services") < At(after, "driver_link_services");
  });
  EXPECT_EQ(SumOf(gone, run_streams) - SumOf(after, run_streams), 1)
      << SeriesOf(gone, "driver_grpc_calls_total");
  EXPECT_EQ(At(gone, "driver_link_services"), At(after, "driver_link_services") - 1);

  // Raw paths and ids are never label values.
  const std::string text = Scrape();
  EXPECT_EQ(text.find(unique), std::string::npos);
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  EXPECT_TRUE(PromtoolAccepts(text));
}

TEST_P(MetricsE2ETest, ScrapeNeedsTheConfiguredTokenAndNoPlatformToken) {
  // Call sends a valid platform token unless told otherwise: it does not open the route.
  auto platform = Call("GET", "/driver/metrics");
  EXPECT_EQ(platform.status, 401);
  EXPECT_EQ(platform.Header("www-authenticate"), "Bearer");
  auto wrong = Call("GET", "/driver/metrics", nullptr, {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(wrong.status, 401);
  auto none = Call("GET", "/driver/metrics", nullptr, {{"Authorization", ""}});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body.find(kScrapeToken), std::string::npos);
  // Outside the middleware: no trace id, and a scrape works without any project header.
  auto ok =
      Call("GET", "/driver/metrics", nullptr,
           {{"Authorization", std::string("Bearer ") + kScrapeToken}, {"x-request-project", ""}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("x-trace-id"), "");
  // The service never writes the token to its log.
  EXPECT_EQ(ServiceOutput().find(kScrapeToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SQLite, MetricsE2ETest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
