// ScriptThread: one thread with its own JSContext on which interpreters live. Work is handed to
// the thread as tasks and runs one task at a time, so calls into the interpreters of one thread
// never overlap; interpreters of different threads run in parallel. A caller waits for its task
// bounded by its context and by a limit on the task's running time: when either ends, or the
// thread stops, the running script is interrupted (promise jobs included) and the task fails with
// the reason. While a task runs, the memory its interpreter holds is measured now and then (and
// after every collection of the engine heap); over the thread's memory limit the script is
// interrupted too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "errors/error.h"
#include "script/engine.h"
#include "script/job_queue.h"
#include "script/js.h"

namespace script {

class Interpreter;

class ScriptThread {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void(ScriptThread&)>;

  // Starts thread `index` and waits until its context is ready. `memory_limit` bounds what one
  // interpreter may hold, in bytes (0: unbounded).
  static errors::Result<std::shared_ptr<ScriptThread>> Start(int index, const Engine& engine,
                                                             uint32_t heap_bytes,
                                                             size_t memory_limit);
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  // Interrupts the running task, ends the thread after it, and returns once the thread has ended;
  // queued tasks fail with "script runner stopped" and every interpreter of the thread is released.
  void Stop();

  // Runs `work` on this thread and returns once it has run, or without running it when the
  // context ends first (the context's reason) or the thread stops ("script runner stopped").
  // While it runs, the end of the context or `limit` of running time (zero: none) interrupts
  // the script; `work` then sees its engine call fail and InterruptReason() tells why.
  errors::Status Execute(const base::Context& ctx, Clock::duration limit, Work work);
  // Runs `work` on this thread later, nobody waiting for it.
  void Post(Work work);

  int index() const { return index_; }
  // Interpreters living here plus those being built here; placement picks the least loaded.
  std::atomic<int>& load() { return load_; }

  // On this thread only, inside a task.
  JSContext* cx() const { return cx_; }
  const Stencils& libraries() const { return libraries_; }
  // Runs the promise jobs the task has queued; false when one was interrupted (the rest dropped).
  bool RunJobs() { return jobs_->Drain(cx_); }
  // Whether the interpreter of `global` is within the memory limit, measured when a check is due
  // (asked for by the caller's timer, or the engine heap was collected since the last check).
  // Over the limit even after collecting its garbage, the running task is told to stop
  // ("memory limit of N MiB exceeded") and false is returned.
  bool CheckMemory(JS::HandleObject global);
  // Whether the running task was stopped for holding too much memory.
  bool MemoryExceeded() const { return memory_exceeded_; }
  // After such a stop: collects the garbage of `global`; false when it still holds too much.
  bool Reclaim(JS::HandleObject global);
  // Releases interpreter `id`, dropped for holding too much, and collects at once, so that its
  // memory goes back now rather than at some later collection.
  void Discard(uint64_t id);
  Interpreter* Find(uint64_t id);
  uint64_t Adopt(std::unique_ptr<Interpreter> vm);
  void Release(uint64_t id);
  // Why the running task was told to stop, or "" while it may go on.
  std::string InterruptReason();
  // Pauses the running task; false when it was interrupted meanwhile.
  bool SleepFor(Clock::duration d);
  // Describes why the last engine call failed: the pending exception's text, else the
  // interruption ("script interrupted: <reason>"); the pending exception is cleared.
  std::string FailureText();

 private:
  struct Task {
    Work work;
    std::mutex mu;  // guards state, started, next_check, interrupt
    std::condition_variable_any cv;
    enum State { kQueued, kRunning, kDone, kAbandoned, kStopped } state = kQueued;
    Clock::time_point started;
    Clock::time_point next_check;  // when the caller next asks for a memory check
    std::string interrupt;         // non-empty: the running script must stop, for this reason
  };

  ScriptThread(int index, const Engine& engine, uint32_t heap_bytes, size_t memory_limit);
  void Main(std::promise<errors::Status> ready);
  errors::Status Setup();
  void Loop();
  void RunTask(const std::shared_ptr<Task>& task);
  void Interrupt(Task& task, std::string reason);  // task.mu held
  void StopCurrent(std::string reason);            // on this thread, inside a task
  void RequestMemoryCheck(Task& task);             // task.mu held, task running
  // Caller side of Execute, task.mu held: waits until the task's state changes, the context is
  // cancelled or `until`; and for a running task, interrupts it once its time is up and asks for
  // its memory checks.
  void WaitStep(std::unique_lock<std::mutex>& lock, Task& task, const base::Context& ctx,
                std::optional<Clock::time_point> until);
  void WatchRunning(std::unique_lock<std::mutex>& lock, Task& task, const base::Context& ctx,
                    Clock::duration limit);
  static bool OnInterrupt(JSContext* cx);
  static void OnCollected(JSContext* cx, JSGCStatus status, JS::GCReason reason, void* data);

  const int index_;
  const Engine& engine_;
  const uint32_t heap_bytes_;
  const size_t memory_limit_;
  std::atomic<int> load_{0};
  std::atomic<bool> memory_check_due_{false};  // set by the caller's timer and by collections
  std::atomic<int64_t> check_cost_ns_{0};      // how long the last memory check took
  std::thread thread_;

  std::mutex mu_;  // guards queue_, current_, stopping_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::shared_ptr<Task> current_;
  bool stopping_ = false;

  // Owned by the thread itself.
  JSContext* cx_ = nullptr;
  Stencils libraries_;
  std::unique_ptr<JobQueue> jobs_;
  bool memory_exceeded_ = false;  // the running task was stopped by CheckMemory
  std::unordered_map<uint64_t, std::unique_ptr<Interpreter>> vms_;
  uint64_t next_vm_ = 1;
};

}  // namespace script
