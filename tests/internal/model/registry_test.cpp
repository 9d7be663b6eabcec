// The driver service registry (with its bound on services and the removal of an entry by its
// registered streams only), the pending-request tables and the health-check error lists,
// including their use from many threads at once (run under ThreadSanitizer).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "errors/response_error.h"
#include "internal/model/driver_error.h"
#include "internal/model/driver_service.h"

namespace model {
namespace {

using namespace std::chrono_literals;

// A stream that only counts what is sent on it: the registry never sends, it stores.
template <typename Out>
class CountingStream : public StreamServer<Out> {
 public:
  errors::Status Send(Out) override {
    ++sent;
    return {};
  }
  void End(const std::string&) override {}
  std::atomic<int> sent{0};
};

// Takes the service id first so that a test can name only what matters to it; the braces then put
// the values in the order MetaData declares: project, driver, name, service.
entity::MetaData Meta(std::string service, std::string driver = "modbus",
                      std::string name = "Modbus", std::string project = "p1") {
  return {std::move(project), std::move(driver), std::move(name), std::move(service)};
}

// An ASSERT that fails in here returns from this helper only, so the calling test goes on with its
// next line.
void ExpectNotFound(const errors::Result<std::shared_ptr<Service>>& got) {
  ASSERT_FALSE(got.has_value());
  const auto* res = got.error().Response();
  // The response is a pointer that is read right below, so a null one has to stop the helper here.
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Code, 130010012);
  EXPECT_EQ(res->StatusCode, 400);
  EXPECT_EQ(got.error().Text(), "未找到运行的驱动服务");
}

TEST(DriverServiceTest, SixStreamsOfOneProcessMakeOneEntryThatKeepsTheFirstIdentity) {
  DriverService registry;
  auto first = registry.AddSchemaStreamServer(
      Meta("s1"), std::make_shared<CountingStream<driver::SchemaRequest>>());
  // This registration carries another driver name for the same service id. The check of DriverName
  // at the end shows that the name from the first registration stays.
  EXPECT_TRUE(registry
                  .AddStartStreamServer(Meta("s1", "modbus", "renamed"),
                                        std::make_shared<CountingStream<driver::StartRequest>>())
                  .has_value());
  EXPECT_TRUE(
      registry
          .AddRunStreamServer(Meta("s1"), std::make_shared<CountingStream<driver::RunRequest>>())
          .has_value());
  EXPECT_TRUE(registry
                  .AddWriteTagStreamServer(Meta("s1"),
                                           std::make_shared<CountingStream<driver::RunRequest>>())
                  .has_value());
  EXPECT_TRUE(registry
                  .AddBatchRunStreamServer(
                      Meta("s1"), std::make_shared<CountingStream<driver::BatchRunRequest>>())
                  .has_value());
  auto last =
      registry.AddDebugStreamServer(Meta("s1"), std::make_shared<CountingStream<driver::Debug>>());
  ASSERT_TRUE(first.has_value() && last.has_value());
  // Compares the shared pointers, so both calls must have returned the very same service object,
  // not two equal ones.
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(registry.ServiceMap().size(), 1u);
  EXPECT_EQ((*last)->Meta().DriverName, "Modbus");
  EXPECT_NE((*last)->GetSchemaStreamServer(), nullptr);
  EXPECT_NE((*last)->GetDebugStreamServer(), nullptr);
}

TEST(DriverServiceTest, LooksUpByIdOrByProjectAndTypeAndListsEveryProcess) {
  DriverService registry;
  EXPECT_TRUE(
      registry
          .AddRunStreamServer(Meta("s1"), std::make_shared<CountingStream<driver::RunRequest>>())
          .has_value());
  EXPECT_TRUE(
      registry
          .AddRunStreamServer(Meta("s2"), std::make_shared<CountingStream<driver::RunRequest>>())
          .has_value());
  EXPECT_TRUE(registry
                  .AddRunStreamServer(Meta("s3", "opc", "OPC", "p2"),
                                      std::make_shared<CountingStream<driver::RunRequest>>())
                  .has_value());

  auto drivers = registry.Drivers("p1");
  ASSERT_EQ(drivers.size(), 2u);  // two nodes of one type: listed twice
  EXPECT_EQ(drivers[0].id, "modbus");
  EXPECT_EQ(drivers[1].name, "Modbus");
  EXPECT_TRUE(registry.Drivers("p3").empty());

  auto by_type = registry.GetService("p1", "modbus");
  ASSERT_TRUE(by_type.has_value());
  // Both nodes fit the project and type, and either one is an acceptable answer; callers must not
  // count on a particular node.
  EXPECT_TRUE((*by_type)->Meta().ServiceId == "s1" || (*by_type)->Meta().ServiceId == "s2");
  // Project and type have to match together: p2 runs only opc and p1 only modbus, so each crossed
  // pair finds nothing.
  ExpectNotFound(registry.GetService("p2", "modbus"));
  ExpectNotFound(registry.GetService("p1", "opc"));
  ASSERT_TRUE(registry.GetServiceById("s3").has_value());
  ExpectNotFound(registry.GetServiceById(""));
}

TEST(DriverServiceTest, ASecondStreamReplacesTheSlotAndDeleteLeavesHoldersTheirService) {
  DriverService registry;
  auto one = std::make_shared<CountingStream<driver::RunRequest>>();
  auto two = std::make_shared<CountingStream<driver::RunRequest>>();
  auto held = *registry.AddRunStreamServer(Meta("s1"), one);
  // The reference points into the service, so it is valid only as long as held keeps that service
  // alive.
  auto& table = held->GetRunRequest();
  // The returned reply is dropped on purpose of the size check below: the table's entry stays
  // until it is deleted by its id.
  table.Add("r1");
  EXPECT_TRUE(registry.AddRunStreamServer(Meta("s1"), two).has_value());
  // The stream was replaced inside the existing entry, so a holder from before the replacement
  // sees the new one.
  EXPECT_EQ(held->GetRunStreamServer(), two);

  auto snapshot = registry.ServiceMap();
  registry.DeleteService("s1");
  registry.DeleteService("s1");  // absent: nothing happens
  ExpectNotFound(registry.GetServiceById("s1"));
  EXPECT_EQ(snapshot.size(), 1u);  // a snapshot is not changed by later deletes
  EXPECT_EQ(table.Size(), 1u);     // the holder keeps its service and tables

  auto fresh = *registry.AddRunStreamServer(Meta("s1"), one);
  // Registering a deleted id again builds a new service with empty tables and empty stream slots.
  // Nothing moves over from the old one, which still has its waiting request.
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->GetRunRequest().Size(), 0u);
  EXPECT_EQ(fresh->GetStartStreamServer(), nullptr);
}

// The end of a stream removes its service only while that stream is still the registered one:
// a stream that a reconnect replaced, in the same entry or in a newer one, leaves it alone.
TEST(DriverServiceTest, OnlyTheRegisteredStreamOfAKindRemovesTheEntry) {
  DriverService registry;
  auto old_run = std::make_shared<CountingStream<driver::RunRequest>>();
  auto new_run = std::make_shared<CountingStream<driver::RunRequest>>();
  auto old_debug = std::make_shared<CountingStream<driver::Debug>>();
  ASSERT_TRUE(registry.AddRunStreamServer(Meta("s1"), old_run).has_value());
  ASSERT_TRUE(registry.AddDebugStreamServer(Meta("s1"), old_debug).has_value());
  ASSERT_TRUE(registry.AddRunStreamServer(Meta("s1"), new_run).has_value());

  // Replaced in the same entry, of another kind than the slot holds, or of another service.
  EXPECT_FALSE(registry.DeleteServiceIfCurrent<StreamKind::kRun>("s1", old_run.get()));
  // No write-tag stream was registered, so that slot is empty. A null argument must not count as
  // equal to the empty slot, or it would remove a live service.
  EXPECT_FALSE(registry.DeleteServiceIfCurrent<StreamKind::kWriteTag>("s1", nullptr));
  // The stream is the current one of s1, but the id given is s2, which has no entry.
  EXPECT_FALSE(registry.DeleteServiceIfCurrent<StreamKind::kRun>("s2", new_run.get()));
  EXPECT_TRUE(registry.GetServiceById("s1").has_value());

  // The registered one removes it; afterwards a newer entry is safe from the old streams.
  EXPECT_TRUE(registry.DeleteServiceIfCurrent<StreamKind::kRun>("s1", new_run.get()));
  ExpectNotFound(registry.GetServiceById("s1"));
  // The old run stream is reused as the registered stream of the new entry, which swaps the roles:
  // new_run is now the stale one.
  ASSERT_TRUE(registry.AddRunStreamServer(Meta("s1"), old_run).has_value());
  // The new entry has only a run stream, so the debug stream of the removed entry matches nothing
  // in it.
  EXPECT_FALSE(registry.DeleteServiceIfCurrent<StreamKind::kDebug>("s1", old_debug.get()));
  EXPECT_FALSE(registry.DeleteServiceIfCurrent<StreamKind::kRun>("s1", new_run.get()));
  EXPECT_TRUE(registry.GetServiceById("s1").has_value());
}

TEST(DriverServiceTest, NewServicesPastTheBoundAreRefusedWhileRegisteredOnesStillAddStreams) {
  DriverService registry(2);
  // Gives a fresh stream on each call, so repeated registrations never share one.
  auto run = [] { return std::make_shared<CountingStream<driver::RunRequest>>(); };
  ASSERT_TRUE(registry.AddRunStreamServer(Meta("s1"), run()).has_value());
  ASSERT_TRUE(registry.AddRunStreamServer(Meta("s2"), run()).has_value());

  auto refused = registry.AddRunStreamServer(Meta("s3"), run());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "too many driver services connected (limit 2)");
  ExpectNotFound(registry.GetServiceById("s3"));
  EXPECT_EQ(registry.ServiceMap().size(), 2u);

  // A registered service takes more streams and replacements at the bound.
  auto debug =
      registry.AddDebugStreamServer(Meta("s1"), std::make_shared<CountingStream<driver::Debug>>());
  ASSERT_TRUE(debug.has_value());
  EXPECT_NE((*debug)->GetDebugStreamServer(), nullptr);
  // s2 already has its place, so replacing its run stream adds no service and passes even with
  // both places taken.
  EXPECT_TRUE(registry.AddRunStreamServer(Meta("s2"), run()).has_value());

  // A place freed is a place taken.
  registry.DeleteService("s1");
  // Deleting s1 leaves one service of two, so s3 fits; that fills the bound again and s4 is
  // refused.
  EXPECT_TRUE(registry.AddRunStreamServer(Meta("s3"), run()).has_value());
  EXPECT_FALSE(registry.AddRunStreamServer(Meta("s4"), run()).has_value());

  DriverService with_default(0);  // 0 takes the default bound
  // Fifty registrations show that 0 is not taken literally as a bound of no services; the default
  // must be at least 50 for this to pass.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(with_default.AddRunStreamServer(Meta("d" + std::to_string(i)), run()).has_value());
  }
}

// Builds an answer for the given request id; the message lets a test tell which of several answers
// was delivered.
driver::RunResult Answer(const std::string& id, const std::string& message) {
  driver::RunResult r;
  r.set_request(id);
  r.set_message(message);
  return r;
}

TEST(PendingTableTest, HandsOverByIdKeepsTheFirstOfTwoAndDropsWhatNobodyWaitsFor) {
  RunRequest table;
  auto reply = table.Add("a");
  table.Result(Answer("unknown", "x"));  // dropped without effect
  table.Result(Answer("a", "first"));
  table.Result(Answer("a", "second"));  // the slot is full: discarded, not waited on
  // The background context has no deadline, so this returns only because an answer is already in
  // the slot; a lost answer would hang the test here.
  ASSERT_EQ(reply->Wait(base::Context::Background()), Reply<driver::RunResult>::Ended::kResult);
  EXPECT_EQ(reply->Take().message(), "first");

  table.Delete("a");
  table.Result(Answer("a", "late"));  // after the waiter left: dropped
  EXPECT_EQ(table.Size(), 0u);
}

TEST(PendingTableTest, WaitEndsWithTheContextOrWhenItsStreamCloses) {
  RunRequest table;
  // Only the addresses matter: they mark which stream a request was sent on, and the numbers are
  // never read.
  int stream_a = 0, stream_b = 0;
  auto on_a = table.Add("a", &stream_a);
  auto on_b = table.Add("b", &stream_b);

  auto ctx = base::Context::Background().WithTimeout(20ms);
  EXPECT_EQ(on_b->Wait(ctx), Reply<driver::RunResult>::Ended::kContext);

  // The close comes from another thread after a short pause, so that the wait below is normally
  // already blocked and has to be woken by it.
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    table.CloseSentOn(&stream_a, kStreamGoneText);
  });
  EXPECT_EQ(on_a->Wait(base::Context::Background()), Reply<driver::RunResult>::Ended::kClosed);
  closer.join();
  EXPECT_EQ(on_a->Reason(), kStreamGoneText);
  table.Result(Answer("a", "too late"));  // a closed wait takes nothing more
  EXPECT_EQ(on_a->Wait(base::Context::Background()), Reply<driver::RunResult>::Ended::kClosed);

  auto [cancellable, cancel] = base::Context::Background().WithCancel();
  cancel();
  // The context was cancelled before the wait began, so it ends at once. That it ends by the
  // context and not as closed also shows that closing stream_a left the request sent on stream_b
  // alone.
  EXPECT_EQ(on_b->Wait(cancellable), Reply<driver::RunResult>::Ended::kContext);
}

TEST(DriverErrorTest, GetReadsAndClears) {
  DriverError errors;
  EXPECT_TRUE(errors.Get("s1").empty());
  driver::Error e;
  e.set_code(driver::Error::Start);
  e.set_message("reload failed");
  errors.Set("s1", e);
  errors.Set("s1", e);
  errors.Set("s2", e);
  auto got = errors.Get("s1");
  // The same error was set twice and both are kept: the list does not merge duplicates.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code(), driver::Error::Start);
  EXPECT_EQ(got[0].message(), "reload failed");
  EXPECT_TRUE(errors.Get("s1").empty());
  // Reading s1 cleared only the list of s1.
  EXPECT_EQ(errors.Get("s2").size(), 1u);
}

// Streams registering, replacing and ending while requests wait and answers arrive: every
// request gets its own answer, and the registry ends empty.
TEST(RegistryConcurrencyTest, RequestsAnswersAndStreamChurnFromManyThreads) {
  DriverService registry;
  DriverError error_list;
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};

  // Works on s0 to s3, ids the workers never use, so its deletions cannot take away a service a
  // worker registered.
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      std::string id = "s" + std::to_string(i % 4);
      EXPECT_TRUE(
          registry
              .AddRunStreamServer(Meta(id), std::make_shared<CountingStream<driver::RunRequest>>())
              .has_value());
      EXPECT_TRUE(
          registry.AddDebugStreamServer(Meta(id), std::make_shared<CountingStream<driver::Debug>>())
              .has_value());
      // Steps of 3 over 4 ids reach every one of them in turn: rounds 0, 3, 6 and 9 delete s0, s3,
      // s2 and s1. Each id is thus both replaced in place and rebuilt after a delete.
      if (i % 3 == 0) registry.DeleteService(id);
      (void)registry.Drivers("p1");
      (void)registry.ServiceMap();
      error_list.Set(id, driver::Error());
      (void)error_list.Get(id);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the workers are joined before those variables
    // go out of scope.
    workers.emplace_back([&, t] {
      auto service = *registry.AddRunStreamServer(
          Meta("w" + std::to_string(t)), std::make_shared<CountingStream<driver::RunRequest>>());
      auto& table = service->GetRunRequest();
      for (int i = 0; i < kRounds; ++i) {
        // Thread and round together make the id unique, for example 2-17, so an answer that
        // reaches the wrong waiter shows up in its message.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto reply = table.Add(id, service.get());
        // Started only after the request is in the table, since an answer for an unknown id is
        // dropped. It copies the id but refers to the table, so it has to be joined while the
        // service is held.
        std::thread answer([&table, id] {
          table.Result(Answer(id, id));
          table.Result(Answer(id, "duplicate"));
        });
        // The deadline turns a lost answer into a missing count at the end instead of a test that
        // never finishes.
        auto ended = reply->Wait(base::Context::Background().WithTimeout(5s));
        answer.join();
        table.Delete(id);
        // Take runs only when the wait ended with a result. The message has to equal the id, so a
        // delivered duplicate would not be counted.
        if (ended == Reply<driver::RunResult>::Ended::kResult && reply->Take().message() == id) {
          ++answered;
        }
      }
      registry.DeleteService("w" + std::to_string(t));
    });
  }
  // The workers finish first so that the churn goes on during all their rounds; only then is it
  // told to stop.
  for (auto& w : workers) w.join();
  done = true;
  // Joined before the clean-up below, because a churn round still running could register one of
  // the ids again after its deletion.
  churn.join();
  for (int i = 0; i < 4; ++i) registry.DeleteService("s" + std::to_string(i));
  // 6 threads with 300 rounds each make 1800 answers, with none lost, doubled or swapped.
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_TRUE(registry.ServiceMap().empty());
}

}  // namespace
}  // namespace model
