#include "driverlink/worker.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace driverlink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the worker's functions saw, in the order they ran.
class Trace {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Waits (bounded) until everything posted to `worker` before this call has run.
bool Drained(Worker& worker) {
  std::promise<void> done;
  auto ran = done.get_future();
  worker.Post([&done] { done.set_value(); });
  return ran.wait_for(10s) == std::future_status::ready;
}

TEST(WorkerTest, RunsPostedFunctionsInOrderOnItsNamedThread) {
  Worker worker("dl-test-worker");
  Trace trace;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  for (int i = 0; i < 5; ++i) worker.Post([&trace, i] { trace.Add(std::to_string(i)); });
  worker.Post([&] {
    ran_on = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    trace.Add(name);
  });
  ASSERT_TRUE(Drained(worker));
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"0", "1", "2", "3", "4", "dl-test-worker"}));
  EXPECT_NE(ran_on, caller);
}

TEST(WorkerTest, DelayedFunctionsRunWhenDueInTheOrderTheyAreDue) {
  Worker worker;
  Trace trace;
  std::promise<void> last;
  auto done = last.get_future();
  const auto start = Clock::now();
  Clock::duration late_ran{};
  worker.After(150ms, [&] {
    late_ran = Clock::now() - start;
    trace.Add("late");
    last.set_value();
  });
  worker.After(30ms, [&] { trace.Add("early"); });
  worker.Post([&] { trace.Add("now"); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(late_ran, 150ms);  // never before its time
}

// A capture that posts from its destructor, as a reply or a connection might.
struct PostsWhenDestroyed {
  Worker* worker = nullptr;
  std::shared_ptr<int> alive;
  ~PostsWhenDestroyed() {
    if (worker != nullptr) worker->Post([] {});
  }
};

TEST(WorkerTest, StopRunsWhatWasPostedAndDropsWhatIsNotDue) {
  auto worker = std::make_unique<Worker>();
  Trace trace;
  std::promise<void> release;
  auto gate = release.get_future().share();
  worker->Post([gate] { (void)gate.wait_for(10s); });  // holds the thread while more is queued
  worker->Post([&trace] { trace.Add("queued"); });
  auto alive = std::make_shared<int>(0);
  auto capture = std::make_shared<PostsWhenDestroyed>();
  capture->worker = worker.get();
  capture->alive = alive;
  worker->After(1h, [capture] {});
  capture.reset();
  EXPECT_EQ(alive.use_count(), 2);  // held by the delayed function

  // Stop() while the thread is busy: it waits for the queue, not for the delayed function.
  std::thread stopper([&worker] { worker->Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"queued"}));
  EXPECT_EQ(alive.use_count(), 1);  // the delayed function was dropped (and its post ignored)

  worker->Post([&trace] { trace.Add("after stop"); });
  worker->After(0ms, [&trace] { trace.Add("after stop"); });
  worker->Stop();  // again: nothing to do
  worker.reset();
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"queued"}));
}

}  // namespace
}  // namespace driverlink
