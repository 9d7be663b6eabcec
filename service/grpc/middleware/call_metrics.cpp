// The gRPC call counter.
#include "service/grpc/middleware/call_metrics.h"

#include <array>

#include "service/metrics/registry.h"

namespace grpcmw {

// Counts finished calls in a labelled counter, translating the numeric status code into its name
// for the `code` label. The name comes from a table indexed by the code's value, so the entries
// must stay in numeric order: 0 gives "OK", 14 gives "UNAVAILABLE".
const char* StatusCodeName(grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames = {"OK",
                                                         "CANCELLED",
                                                         "UNKNOWN",
                                                         "INVALID_ARGUMENT",
                                                         "DEADLINE_EXCEEDED",
                                                         "NOT_FOUND",
                                                         "ALREADY_EXISTS",
                                                         "PERMISSION_DENIED",
                                                         "RESOURCE_EXHAUSTED",
                                                         "FAILED_PRECONDITION",
                                                         "ABORTED",
                                                         "OUT_OF_RANGE",
                                                         "UNIMPLEMENTED",
                                                         "INTERNAL",
                                                         "UNAVAILABLE",
                                                         "DATA_LOSS",
                                                         "UNAUTHENTICATED"};
  // The unsigned cast turns a negative code into a huge index, so the single upper bound check
  // covers both ends.
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : "UNKNOWN";
}

void CountCall(std::string_view method, grpc::StatusCode code) {
  // Registered once, on the first counted call; initialization of a function's static is
  // thread-safe, so concurrent first calls are fine.
  static auto& calls = metrics::Default().AddCounter(
      "driver_grpc_calls_total", "gRPC calls finished, by method and status code.",
      {"method", "code"});
  // Values are matched to labels by position and must keep the order method, code.
  calls.With({method, StatusCodeName(code)}).Inc();
}

}  // namespace grpcmw
