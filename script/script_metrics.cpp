// The script runner's counters.
#include "script/script_metrics.h"

#include "service/metrics/registry.h"

namespace script {

// The counter and its two outcomes are looked up on the first call and kept as static references,
// so later calls just increment.
void CountScriptRun(bool ok) {
  static auto& runs = metrics::Default().AddCounter(
      "driver_script_runs_total", "Script handler runs, by outcome (ok or error).", {"outcome"});
  static auto& succeeded = runs.With({"ok"});
  static auto& failed = runs.With({"error"});
  (ok ? succeeded : failed).Inc();
}

// The reason varies between calls, so its series is looked up each time.
void CountScriptInterrupt(const char* reason) {
  static auto& interrupts = metrics::Default().AddCounter(
      "driver_script_interrupts_total", "Running scripts interrupted, by reason.", {"reason"});
  interrupts.With({reason}).Inc();
}

}  // namespace script
