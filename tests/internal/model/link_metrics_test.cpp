// The driver link's metrics: every wait a counted table starts is in flight until it ends or is
// dropped, and each end is counted once under its outcome (a second end or a result nobody
// waits for is unmatched); the collector reports the registered services and their open streams.
#include <gtest/gtest.h>

#include "internal/model/driver_service.h"
#include "internal/model/link_metrics.h"

namespace model {
namespace {

template <typename Out>
class SilentStream : public StreamServer<Out> {
 public:
  errors::Status Send(Out) override { return {}; }
  void End(const std::string&) override {}
};

// The counters of the run kind, read as numbers.
struct RunFigures {
  double in_flight;
  uint64_t answered, expired, closed, unmatched, timed;

  static RunFigures Now() {
    const auto& c = LinkCountersOf(StreamKind::kRun);
    return {c.in_flight->Value(), c.answered->Value(),  c.expired->Value(),
            c.closed->Value(),    c.unmatched->Value(), c.answer_seconds->Snap().cumulative.back()};
  }
};

driver::RunResult ResultFor(const std::string& id) {
  driver::RunResult r;
  r.set_request(id);
  return r;
}

TEST(LinkMetricsTest, EachWaitIsInFlightUntilItsOneCountedEnd) {
  PendingTableOf<StreamKind::kRun> table(&LinkCountersOf(StreamKind::kRun));
  const int stream_a = 0, stream_b = 0;
  const RunFigures start = RunFigures::Now();

  auto answered = table.Add("r1", &stream_a);
  auto expired = table.Add("r2", &stream_a);
  auto closed = table.Add("r3", &stream_b);
  auto dropped = table.Add("r4", &stream_a);
  EXPECT_EQ(RunFigures::Now().in_flight - start.in_flight, 4);

  table.Result(ResultFor("r1"));
  expired->Expire();
  table.CloseSentOn(&stream_b, kStreamGoneText);
  table.Result(ResultFor("r1"));       // a second answer: the wait has ended
  table.Result(ResultFor("unknown"));  // nobody waits under this id
  expired->Expire();                   // ends once only
  table.Delete("r4");
  dropped.reset();  // its send failed: no end to count

  const RunFigures end = RunFigures::Now();
  EXPECT_EQ(end.in_flight, start.in_flight);
  EXPECT_EQ(end.answered - start.answered, 1u);
  EXPECT_EQ(end.timed - start.timed, 1u);  // only answers are timed
  EXPECT_EQ(end.expired - start.expired, 1u);
  EXPECT_EQ(end.closed - start.closed, 1u);
  EXPECT_EQ(end.unmatched - start.unmatched, 2u);
}

TEST(LinkMetricsTest, UncountedTablesLeaveTheFiguresAlone) {
  const RunFigures start = RunFigures::Now();
  RunRequest table;
  auto reply = table.Add("r1");
  table.Result(ResultFor("r1"));
  table.Result(ResultFor("unknown"));
  const RunFigures end = RunFigures::Now();
  EXPECT_EQ(end.answered, start.answered);
  EXPECT_EQ(end.unmatched, start.unmatched);
  EXPECT_EQ(end.in_flight, start.in_flight);
}

// The registry's entries come with counted tables of their kind.
TEST(LinkMetricsTest, RegistryTablesAreCountedByTheirKind) {
  DriverService registry;
  auto service = registry.AddDebugStreamServer({"p1", "modbus", "Modbus", "s1"},
                                               std::make_shared<SilentStream<driver::Debug>>());
  ASSERT_TRUE(service.has_value());
  const auto& debug = LinkCountersOf(StreamKind::kDebug);
  const double before = debug.in_flight->Value();
  const double run_before = LinkCountersOf(StreamKind::kRun).in_flight->Value();
  auto reply = (*service)->GetDebugRequest().Add("d1");
  EXPECT_EQ(debug.in_flight->Value(), before + 1);
  EXPECT_EQ(LinkCountersOf(StreamKind::kRun).in_flight->Value(), run_before);
}

TEST(LinkMetricsTest, CollectorReportsServicesAndOpenStreamsByKind) {
  DriverService registry;
  ASSERT_TRUE(registry.AddRunStreamServer({"p1", "modbus", "Modbus", "s1"},
                                          std::make_shared<SilentStream<driver::RunRequest>>()));
  ASSERT_TRUE(registry.AddDebugStreamServer({"p1", "modbus", "Modbus", "s1"},
                                            std::make_shared<SilentStream<driver::Debug>>()));
  ASSERT_TRUE(registry.AddRunStreamServer({"p1", "modbus", "Modbus", "s2"},
                                          std::make_shared<SilentStream<driver::RunRequest>>()));
  std::string text;
  {
    auto handle = CollectConnected(registry);
    text = metrics::Default().Scrape();
  }
  for (const char* line :
       {"\ndriver_link_services 2\n", "\ndriver_link_streams{kind=\"run\"} 2\n",
        "\ndriver_link_streams{kind=\"debug\"} 1\n", "\ndriver_link_streams{kind=\"start\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Once the handle is gone the registry is no longer read.
  EXPECT_EQ(metrics::Default().Scrape().find("driver_link_services"), std::string::npos);
}

}  // namespace
}  // namespace model
