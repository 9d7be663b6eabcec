// The operation histograms and the reload counter.
#include "internal/bll/operation_metrics.h"

#include "service/metrics/registry.h"

namespace bll {
namespace {

// The steady clock keeps changes of the wall clock out of the result. A duration of double counts
// in seconds, so 250 ms gives 0.25.
double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

const char* OutcomeLabel(bool ok) { return ok ? "ok" : "error"; }

}  // namespace

void ObserveOperation(std::string_view op, bool ok, std::chrono::steady_clock::time_point started) {
  // Being static, the histogram is registered on the first call only; later calls, from any
  // thread, reuse the reference.
  static auto& seconds = metrics::Default().AddHistogram(
      "driver_command_duration_seconds",
      "Seconds from the request of a command, tag write or batch run to its answer.",
      {"op", "outcome"}, metrics::LatencyBuckets());
  // Label values go in the order of the names above: op, then outcome.
  seconds.With({op, OutcomeLabel(ok)}).Observe(SecondsSince(started));
}

void ObserveReload(std::string_view trigger, bool ok,
                   std::chrono::steady_clock::time_point started) {
  static auto& reloads = metrics::Default().AddCounter(
      "driver_reloads_total", "Group reloads finished, by trigger and outcome.",
      {"trigger", "outcome"});
  static auto& seconds = metrics::Default().AddHistogram("driver_reload_duration_seconds",
                                                         "Seconds a group reload took, by trigger.",
                                                         {"trigger"}, metrics::LatencyBuckets());
  // Failed reloads are timed too; only the counter tells them apart, as the histogram has no
  // outcome label.
  reloads.With({trigger, OutcomeLabel(ok)}).Inc();
  seconds.With({trigger}).Observe(SecondsSince(started));
}

}  // namespace bll
