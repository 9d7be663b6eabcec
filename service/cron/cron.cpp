// CustomCron: one scheduler thread that sleeps until the earliest fire time and hands due jobs to
// a small pool of worker threads; a job still queued or running when it comes due is skipped.
#include "service/cron/cron.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "logger/logger.h"
#include "service/cron/schedule.h"

namespace cron {
namespace {

// The scheduler re-reads the clock at least this often, so that a wall-clock jump or a change
// of local zone is noticed without a new entry.
constexpr auto kMaxSleep = std::chrono::minutes(1);

struct Entry {
  EntryID id = 0;
  std::shared_ptr<const Schedule> schedule;
  std::function<void()> job;
  Clock::time_point next;
  bool running = false;  // queued or running: a tick meeting this is skipped
  bool removed = false;  // a queued run that has not started is dropped
};

// Shared by the scheduler thread and the workers; a worker keeps it alive while it finishes a
// job that Stop gave up waiting for.
struct State {
  std::mutex mu;                 // guards every member below; the only lock here
  std::condition_variable wake;  // scheduler: entries changed or stopping
  std::condition_variable work;  // workers: a run queued or stopping
  std::condition_variable idle;  // Stop: a run finished
  std::map<EntryID, std::shared_ptr<Entry>> entries;
  std::deque<std::shared_ptr<Entry>> queue;
  EntryID last_id = 0;
  int active = 0;  // runs in progress
  bool stopping = false;
  bool changed = false;
};

// Jobs never take the scheduler down: whatever they throw ends here.
void RunJob(const Entry& entry) {
  try {
    entry.job();
  } catch (const std::exception& e) {
    logger::Errorf("cron job {} failed: {}", entry.id, e.what());
  } catch (...) {
    logger::Errorf("cron job {} failed with an unknown exception", entry.id);
  }
}

void WorkerLoop(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    s->work.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
    if (s->stopping) return;  // runs queued but not started are dropped
    std::shared_ptr<Entry> entry = std::move(s->queue.front());
    s->queue.pop_front();
    if (entry->removed) continue;
    ++s->active;
    lk.unlock();
    RunJob(*entry);
    lk.lock();
    entry->running = false;
    --s->active;
    s->idle.notify_all();
  }
}

void SchedulerLoop(const std::shared_ptr<State>& s) {
  std::unique_lock lk(s->mu);
  while (!s->stopping) {
    const auto now = Clock::now();
    auto wake_at = now + kMaxSleep;
    for (auto& [id, entry] : s->entries) {
      if (entry->next <= now) {
        if (!entry->running) {
          entry->running = true;
          s->queue.push_back(entry);
          s->work.notify_one();
        }
        entry->next = entry->schedule->Next(now);
      }
      wake_at = std::min(wake_at, entry->next);
    }
    s->changed = false;
    s->wake.wait_until(lk, wake_at, [&] { return s->stopping || s->changed; });
  }
}

// "1s", "10ms": the shortest interval as an @every duration.
std::string Shortest(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

struct CustomCron::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
  std::chrono::milliseconds stop_wait;
  std::chrono::milliseconds shortest_every;
  std::thread scheduler;
  std::vector<std::thread> workers;
  std::once_flag stopped;
};

CustomCron::CustomCron(size_t workers, std::chrono::milliseconds stop_wait,
                       std::chrono::milliseconds shortest_every)
    : impl_(std::make_unique<Impl>()) {
  impl_->stop_wait = stop_wait;
  impl_->shortest_every = shortest_every;
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    impl_->workers.emplace_back([state = impl_->state, i] {
      base::NameThisThread("cron-" + std::to_string(i + 1));
      WorkerLoop(state);
    });
  }
  impl_->scheduler = std::thread([state = impl_->state] {
    base::NameThisThread("cron-t");
    SchedulerLoop(state);
  });
}

CustomCron::~CustomCron() { Stop(); }

errors::Result<EntryID> CustomCron::AddFuncExt(const std::string& expr, std::function<void()> job) {
  auto schedule = ParseExt(expr);
  if (!schedule) return errors::Fail(schedule.error());
  const auto* every = dynamic_cast<const EverySchedule*>(schedule->get());
  if (every != nullptr && every->interval() < impl_->shortest_every) {
    return errors::Fail(errors::Error::Newf("@every needs at least {}: {}",
                                            Shortest(impl_->shortest_every), expr));
  }
  auto entry = std::make_shared<Entry>();
  entry->schedule = std::move(*schedule);
  entry->job = std::move(job);
  entry->next = entry->schedule->Next(Clock::now());
  State& s = *impl_->state;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return errors::Fail(errors::Error::New("cron scheduler is stopped"));
    entry->id = ++s.last_id;
    s.entries.emplace(entry->id, entry);
    s.changed = true;
  }
  s.wake.notify_one();
  return entry->id;
}

void CustomCron::Remove(EntryID id) {
  State& s = *impl_->state;
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end()) return;
  it->second->removed = true;
  s.entries.erase(it);
}

void CustomCron::Stop() {
  std::call_once(impl_->stopped, [this] {
    State& s = *impl_->state;
    {
      std::lock_guard lk(s.mu);
      s.stopping = true;
      s.queue.clear();
    }
    s.wake.notify_all();
    s.work.notify_all();
    impl_->scheduler.join();
    int still_running = 0;
    {
      std::unique_lock lk(s.mu);
      s.idle.wait_for(lk, impl_->stop_wait, [&] { return s.active == 0; });
      still_running = s.active;
    }
    if (still_running == 0) {
      for (std::thread& w : impl_->workers) w.join();
      return;
    }
    logger::Errorf("cron stop error: {}", fmt::format("{} job(s) still running after {} ms",
                                                      still_running, impl_->stop_wait.count()));
    // The stuck jobs finish on their own threads, which keep the shared state alive.
    for (std::thread& w : impl_->workers) w.detach();
  });
}

}  // namespace cron
