// Metrics of the driver link:
//   driver_link_requests_in_flight{kind}       requests sent to drivers still waiting for an end
//   driver_link_answers_total{kind,outcome}    how waits ended: "answered" (the driver's result),
//                                              "expired" (the caller's deadline or cancellation),
//                                              "closed" (the stream ended first), "unmatched" (a
//                                              result nobody waits for any more: late or unknown)
//   driver_link_answer_duration_seconds{kind}  from the wait's start to the driver's result
//   driver_link_services, driver_link_streams{kind}  connected services and their open streams,
//                                              read from the registry at scrape time
#pragma once

#include <chrono>

#include "internal/model/stream_kind.h"
#include "service/metrics/registry.h"

namespace model {

class DriverService;

enum class LinkEnd { kAnswered, kExpired, kClosed };

// The children of one stream kind, made once and shared by every pending table of that kind.
struct LinkCounters {
  metrics::Gauge* in_flight = nullptr;
  metrics::Counter* answered = nullptr;
  metrics::Counter* expired = nullptr;
  metrics::Counter* closed = nullptr;
  metrics::Counter* unmatched = nullptr;
  metrics::Histogram* answer_seconds = nullptr;

  // A wait started at `started` ended as `how`.
  void Ended(LinkEnd how, std::chrono::steady_clock::time_point started) const;
};

const LinkCounters& LinkCountersOf(StreamKind kind);

// Reports the services and streams of `registry` at each scrape of metrics::Default(), until the
// handle is dropped; drop it before the registry goes.
[[nodiscard]] metrics::CollectorHandle CollectConnected(const DriverService& registry);

}  // namespace model
