// JobQueue: the promise job queue of one script thread's context. Reactions that scripts queue
// (`then` callbacks, `await` continuations) run inside the task that queued them, right after the
// evaluation or call, and count towards that task's running time. A job ended by an interrupt
// ends the draining: the jobs still queued are dropped, so a script whose jobs queue further jobs
// without end cannot keep its thread busy once it has been told to stop.
#pragma once

#include "script/js.h"

namespace script {

class JobQueue final : public JS::JobQueue {
 public:
  // Installs itself as the promise job queue of `cx`; must outlive the context's last script.
  explicit JobQueue(JSContext* cx);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Runs the queued jobs in order, and the jobs they queue. A job that throws ends only itself.
  // False when a job was terminated (an interrupt): the remaining jobs are dropped then.
  bool Drain(JSContext* cx);
  // Drops every queued job (at the end of a task: nothing queued survives into the next one).
  void Clear();

  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocation_site,
                         JS::HandleObject incumbent_global) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override;

 private:
  class Saved;
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

  JS::PersistentRootedObjectVector queue_;
  size_t next_ = 0;  // index of the next job to run in queue_
};

}  // namespace script
