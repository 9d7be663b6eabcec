// The script threads: context set-up, the task loop, waiting bounded by context and limit. The
// memory bound lives in memory.cpp.
#include "script/script_thread.h"

#include <pthread.h>

#include <future>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "script/interpreter.h"
#include "script/script_metrics.h"
#include "script/value.h"

namespace script {
namespace {

constexpr char kStopped[] = "script runner stopped";

// The native stack the engine may use on this thread: three quarters of the thread's stack, so
// that runaway recursion throws "too much recursion" well before the stack's end.
size_t StackQuota() {
  // 8 MiB stands in when the thread's attributes cannot be read, which gives a quota of 6 MiB
  // (8388608 / 4 * 3 = 6291456).
  size_t size = 8 << 20;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size / 4 * 3;
}

}  // namespace

ScriptThread::ScriptThread(int index, const Engine& engine, uint32_t heap_bytes,
                           size_t memory_limit)
    : index_(index), engine_(engine), heap_bytes_(heap_bytes), memory_limit_(memory_limit) {}

errors::Result<std::shared_ptr<ScriptThread>> ScriptThread::Start(int index, const Engine& engine,
                                                                  uint32_t heap_bytes,
                                                                  size_t memory_limit) {
  std::shared_ptr<ScriptThread> t(new ScriptThread(index, engine, heap_bytes, memory_limit));
  std::promise<errors::Status> ready;
  auto started = ready.get_future();
  // The thread gets a plain reference, not a shared_ptr: owning itself, it would keep the object
  // alive and the destructor, which stops and joins it, would not run.
  t->thread_ = std::thread([&t = *t, p = std::move(ready)]() mutable {
    base::NameThisThread("script-" + std::to_string(t.index_ + 1));
    t.Main(std::move(p));
  });
  // Blocks until Setup has ended on the new thread, so a caller gets either a thread ready for
  // tasks or the set-up error.
  errors::Status st = started.get();
  if (!st) {
    t->thread_.join();
    return errors::Fail(st.error());
  }
  return t;
}

ScriptThread::~ScriptThread() { Stop(); }

// The context is created, used and destroyed on this one thread. The interpreters, the job queue
// and the libraries belong to the context, so they go before DestroyContext. `ok` is read before
// `st` is moved into the promise.
void ScriptThread::Main(std::promise<errors::Status> ready) {
  errors::Status st = Setup();
  bool ok = st.has_value();
  ready.set_value(std::move(st));
  if (!ok) {
    jobs_.reset();
    if (cx_) engine_.DestroyContext(cx_);
    return;
  }
  Loop();
  vms_.clear();
  jobs_.reset();
  libraries_.clear();
  engine_.DestroyContext(cx_);
}

errors::Status ScriptThread::Setup() {
  auto cx = engine_.NewContext(heap_bytes_, StackQuota());
  if (!cx) return errors::Fail(cx.error());
  cx_ = *cx;
  // Set before the interrupt callback is added, because OnInterrupt finds its thread through this
  // pointer.
  JS_SetContextPrivate(cx_, this);
  JS_AddInterruptCallback(cx_, OnInterrupt);
  JS_SetGCCallback(cx_, OnCollected, this);
  jobs_ = std::make_unique<JobQueue>(cx_);
  auto libraries = engine_.DecodeLibraries(cx_);
  if (!libraries) return errors::Fail(libraries.error());
  libraries_ = std::move(*libraries);
  return {};
}

void ScriptThread::Loop() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Taken from the queue and made current under one lock, so Stop sees a task either as queued
      // or as current, not in between.
      current_ = task;
    }
    RunTask(task);
    std::lock_guard lock(mu_);
    current_.reset();
  }
  // Tasks still queued at the stop do not run. Marking them kStopped wakes their callers with a
  // failure; abandoned ones keep their state. Posted releases are dropped here too, as Main clears
  // the interpreters next.
  std::lock_guard lock(mu_);
  for (auto& task : queue_) {
    std::lock_guard task_lock(task->mu);
    if (task->state == Task::kQueued) task->state = Task::kStopped;
    task->cv.notify_all();
  }
  queue_.clear();
}

void ScriptThread::RunTask(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard lock(task->mu);
    if (task->state != Task::kQueued) return;  // its caller gave up waiting
    task->state = Task::kRunning;
    task->started = Clock::now();
  }
  task->cv.notify_all();  // its caller now watches the running time
  memory_exceeded_ = false;
  // Runs without task->mu, so that the caller can watch the time and interrupt the task meanwhile.
  task->work(*this);
  jobs_->Clear();  // jobs left by a failed or interrupted script never run in another task
  {
    std::lock_guard lock(task->mu);
    task->state = Task::kDone;
  }
  task->cv.notify_all();
}

// Takes mu_ before the task's mutex, as the end of Loop does; code taking them the other way round
// could deadlock. A reason already set is kept and not counted twice. It joins the thread, so it
// must not be called from a task.
void ScriptThread::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (current_) {
      std::lock_guard task_lock(current_->mu);
      if (current_->interrupt.empty()) {
        CountScriptInterrupt("stop");
        Interrupt(*current_, kStopped);
      }
    }
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScriptThread::Post(Work work) {
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the thread releases everything it holds as it stops
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

// Called on the script thread itself, by CheckMemory. It requests no interrupt callback, since
// CheckMemory's false result already makes OnInterrupt end the script. An earlier reason wins.
void ScriptThread::StopCurrent(std::string reason) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = current_;
  }
  if (!task) return;
  std::lock_guard lock(task->mu);
  if (task->interrupt.empty()) task->interrupt = std::move(reason);
  task->cv.notify_all();  // wakes SleepFor and the caller
}

// Overwrites the reason, so callers first check that none is set.
void ScriptThread::Interrupt(Task& task, std::string reason) {
  task.interrupt = std::move(reason);
  // The task is running, so the thread and its context are alive: it cannot finish the task
  // (and later destroy the context) without task.mu, which the caller holds.
  JS_RequestInterruptCallback(cx_);
  task.cv.notify_all();  // wakes SleepFor
}

// Queues the work and waits as a small state machine, looking at the state again after each
// wake-up. Time in the queue is bounded by `ctx` alone; `limit` counts from the start of the task.
// Success means the work ended, even if it was interrupted: the work reports that itself. A task
// must not call this on its own thread, which could not start the new task while waiting for it.
errors::Status ScriptThread::Execute(const base::Context& ctx, Clock::duration limit, Work work) {
  auto task = std::make_shared<Task>();
  task->work = std::move(work);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return errors::Fail(errors::Error::New(kStopped));
    queue_.push_back(task);
  }
  cv_.notify_one();
  std::unique_lock lock(task->mu);
  for (;;) {
    switch (task->state) {
      case Task::kDone:
        return {};
      case Task::kStopped:
        return errors::Fail(errors::Error::New(kStopped));
      case Task::kQueued:
        if (ctx.Done()) {
          task->state = Task::kAbandoned;  // the thread skips it
          return errors::Fail(errors::Error::New(ctx.Err()));
        }
        WaitStep(lock, *task, ctx, ctx.Deadline());
        break;
      case Task::kRunning:
        WatchRunning(lock, *task, ctx, limit);
        break;
      case Task::kAbandoned:  // set only above
        return errors::Fail(errors::Error::New(ctx.Err()));
    }
  }
}

// Returns on a state change, a stop request or the time `until`, without saying which; Execute
// finds out by looping. A notification that leaves the state unchanged does not end the wait.
void ScriptThread::WaitStep(std::unique_lock<std::mutex>& lock, Task& task,
                            const base::Context& ctx, std::optional<Clock::time_point> until) {
  auto state = task.state;
  auto changed = [&] { return task.state != state; };
  if (until) {
    task.cv.wait_until(lock, ctx.StopToken(), *until, changed);
  } else {
    task.cv.wait(lock, ctx.StopToken(), changed);
  }
}

void ScriptThread::WatchRunning(std::unique_lock<std::mutex>& lock, Task& task,
                                const base::Context& ctx, Clock::duration limit) {
  if (!task.interrupt.empty()) {
    // The script has been told to stop and ends at its next interrupt check.
    task.cv.wait(lock, [&] { return task.state != Task::kRunning; });
    return;
  }
  bool bounded = limit > Clock::duration::zero();
  if (ctx.Done()) {
    CountScriptInterrupt("context");
    Interrupt(task, ctx.Err());
  } else if (bounded && Clock::now() >= task.started + limit) {
    // Rounded up, so a limit of 1500 microseconds reads as 2ms and one below a millisecond does
    // not read as 0ms.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    CountScriptInterrupt("time_limit");
    Interrupt(task, fmt::format("execution time exceeded {}ms", ms));
  } else {
    // Sleeps until the earliest event: with 3 s left to the deadline, a 10 s limit and a memory
    // check due in 20 ms, it wakes after 20 ms and looks again.
    std::optional<Clock::time_point> until = ctx.Deadline();
    if (bounded && (!until || task.started + limit < *until)) until = task.started + limit;
    if (memory_limit_ > 0) {
      RequestMemoryCheck(task);
      if (!until || task.next_check < *until) until = task.next_check;
    }
    WaitStep(lock, task, ctx, until);
  }
}

// vms_ has no lock, so this must run on the script thread. The pointer holds until the interpreter
// is released.
Interpreter* ScriptThread::Find(uint64_t id) {
  auto it = vms_.find(id);
  return it == vms_.end() ? nullptr : it->second.get();
}

// Ids go up and are not reused, so a stale handle finds nothing instead of another interpreter.
// load_ is left alone: PickThread has already counted this one.
uint64_t ScriptThread::Adopt(std::unique_ptr<Interpreter> vm) {
  uint64_t id = next_vm_++;
  vms_.emplace(id, std::move(vm));
  return id;
}

void ScriptThread::Release(uint64_t id) {
  // Lowers the count when an entry was really erased: a discarded interpreter is released again
  // when its handle dies, and must not be counted twice.
  if (vms_.erase(id) > 0) load_.fetch_sub(1);
}

std::string ScriptThread::InterruptReason() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = current_;
  }
  if (!task) return "";
  std::lock_guard lock(task->mu);
  return task->interrupt;
}

// True after the full duration, false as soon as the current task has an interrupt reason, at once
// if it was already set.
bool ScriptThread::SleepFor(Clock::duration d) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = current_;
  }
  if (!task) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock lock(task->mu);
  return !task->cv.wait_for(lock, d, [&] { return !task->interrupt.empty(); });
}

// An exception's text comes first. A script stopped by OnInterrupt leaves no exception, so the
// reason is used, as in "script interrupted: execution time exceeded 10000ms".
std::string ScriptThread::FailureText() {
  std::string text = TakeExceptionText(cx_);
  if (!text.empty()) return text;
  std::string reason = InterruptReason();
  return reason.empty() ? "script terminated" : "script interrupted: " + reason;
}

// Returning false ends the script without an exception it could catch. The reason is checked
// first, so a script already told to stop does not pay for a memory check. The global is rooted
// because that check may collect.
bool ScriptThread::OnInterrupt(JSContext* cx) {
  auto* thread = static_cast<ScriptThread*>(JS_GetContextPrivate(cx));
  if (!thread->InterruptReason().empty()) return false;
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  return thread->CheckMemory(global);
}

}  // namespace script
