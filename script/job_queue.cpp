// The promise job queue of a script thread: queued reactions run within the running task.
#include "script/job_queue.h"

#include <utility>

namespace script {
namespace {

constexpr size_t kCompactAfter = 1024;

}  // namespace

// The queue put aside while the engine's debugger runs jobs of its own; restored when dropped.
class JobQueue::Saved final : public JS::JobQueue::SavedJobQueue {
 public:
  Saved(JSContext* cx, JobQueue& owner) : owner_(owner), jobs_(cx), next_(owner.next_) {
    std::swap(jobs_.get(), owner.queue_.get());
    owner.next_ = 0;
  }
  ~Saved() override {
    std::swap(jobs_.get(), owner_.queue_.get());
    owner_.next_ = next_;
  }

 private:
  JobQueue& owner_;
  JS::PersistentRootedObjectVector jobs_;
  size_t next_;
};

JobQueue::JobQueue(JSContext* cx) : queue_(cx) { JS::SetJobQueue(cx, this); }

bool JobQueue::Drain(JSContext* cx) {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  // Indexed, not iterated: a job may append to the queue while it runs. The jobs already run are
  // cut off now and then, so that a long chain of jobs does not grow the queue without end.
  while (next_ < queue_.length()) {
    if (next_ >= kCompactAfter && next_ * 2 >= queue_.length()) {
      queue_.erase(queue_.begin(), queue_.begin() + next_);
      next_ = 0;
    }
    job = queue_[next_++];
    JSAutoRealm realm(cx, job);
    if (JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      continue;
    }
    if (!JS_IsExceptionPending(cx)) {  // terminated: nothing more runs in this task
      Clear();
      return false;
    }
    JS_ClearPendingException(cx);
  }
  Clear();
  return true;
}

void JobQueue::Clear() {
  queue_.clear();
  next_ = 0;
}

JSObject* JobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool JobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job,
                                 JS::HandleObject, JS::HandleObject) {
  if (queue_.append(job)) return true;
  JS_ReportOutOfMemory(cx);
  return false;
}

void JobQueue::runJobs(JSContext* cx) { Drain(cx); }

bool JobQueue::empty() const { return next_ >= queue_.length(); }

js::UniquePtr<JS::JobQueue::SavedJobQueue> JobQueue::saveJobQueue(JSContext* cx) {
  auto saved = js::MakeUnique<Saved>(cx, *this);
  if (!saved) JS_ReportOutOfMemory(cx);
  return saved;
}

}  // namespace script
