// Measuring what an interpreter holds, and the memory bound of the script threads: the checks a
// running task gets (asked for by its waiting caller and after each collection), the stop of a
// task over the bound and the reclaiming afterwards.
#include "script/memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <js/MemoryMetrics.h>

#include "script/script_metrics.h"
#include "script/script_thread.h"

namespace script {
namespace {

// The engine asks the allocator for the size of each buffer it owns.
size_t MallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// The shortest wait between two checks of one running task. A check walks over the zone (about a
// millisecond for an interpreter with every library loaded), so the wait grows with its cost to
// keep checks at about 2% of the running time.
constexpr auto kCheckEvery = std::chrono::milliseconds(20);
constexpr int kCheckCostFactor = 50;

}  // namespace

size_t ZoneBytes(JSContext* cx, JS::HandleObject global) {
  JS::TabSizes sizes;
  if (!JS::AddSizeOfTab(cx, global, MallocSize, nullptr, &sizes)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
}

void CollectZone(JSContext* cx, JS::HandleObject global, bool shrink) {
  JS::PrepareZoneForGC(cx, JS::GetObjectZone(global));
  JS::NonIncrementalGC(cx, shrink ? JS::GCOptions::Shrink : JS::GCOptions::Normal,
                       JS::GCReason::API);
}

size_t HeldOverLimit(JSContext* cx, JS::HandleObject global, size_t limit, bool shrink) {
  size_t held = ZoneBytes(cx, global);
  if (held <= limit) return 0;
  CollectZone(cx, global, shrink);
  held = ZoneBytes(cx, global);
  return held > limit ? held : 0;
}

// ---- the memory bound of a script thread ----

bool ScriptThread::CheckMemory(JS::HandleObject global) {
  if (memory_limit_ == 0 || !global || !memory_check_due_.exchange(false)) return true;
  auto t0 = Clock::now();
  size_t over = HeldOverLimit(cx_, global, memory_limit_, false);
  check_cost_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  memory_check_due_.store(false);  // a collection made by the check itself needs no other
  if (over == 0) return true;
  memory_exceeded_ = true;
  CountScriptInterrupt("memory_limit");
  StopCurrent(fmt::format("memory limit of {:g} MiB exceeded", memory_limit_ / 1048576.0));
  return false;
}

bool ScriptThread::Reclaim(JS::HandleObject global) {
  return memory_limit_ == 0 || HeldOverLimit(cx_, global, memory_limit_, true) == 0;
}

void ScriptThread::Discard(uint64_t id) {
  Release(id);
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
}

void ScriptThread::RequestMemoryCheck(Task& task) {
  // Short tasks (nearly every call) end before their first check.
  if (task.next_check == Clock::time_point{}) task.next_check = task.started + kCheckEvery;
  auto now = Clock::now();
  if (now < task.next_check) return;
  memory_check_due_.store(true);
  JS_RequestInterruptCallback(cx_);  // the task runs, so the context is alive (see Interrupt)
  auto wait = std::chrono::nanoseconds(check_cost_ns_.load() * kCheckCostFactor);
  task.next_check = now + std::max<Clock::duration>(kCheckEvery, wait);
}

void ScriptThread::OnCollected(JSContext* cx, JSGCStatus status, JS::GCReason, void* data) {
  auto* thread = static_cast<ScriptThread*>(data);
  if (status != JSGC_END || thread->memory_limit_ == 0) return;
  // Collections follow the growth of the heap and of the buffers scripts allocate, so a burst of
  // allocation gets a check even in a call too short for the caller's timer.
  thread->memory_check_due_.store(true);
  JS_RequestInterruptCallback(cx);
}

}  // namespace script
