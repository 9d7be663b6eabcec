// Metrics of the script runner:
//   driver_script_runs_total{outcome}        handler runs (Runner::Run...), "ok" or "error"
//   driver_script_interrupts_total{reason}   scripts stopped while running: "context" (the
//                                            caller's deadline or cancellation), "time_limit",
//                                            "memory_limit", "stop" (the runner stopping)
#pragma once

namespace script {

void CountScriptRun(bool ok);
// `reason` is one of the four above.
void CountScriptInterrupt(const char* reason);

}  // namespace script
