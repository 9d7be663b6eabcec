// The driver link's counters and the collector of connected drivers.
#include "internal/model/link_metrics.h"

#include <array>
#include <utility>

#include "internal/model/driver_service.h"

namespace model {
namespace {

// Measures the driver link in two ways: counters updated as each wait ends, and gauges of
// connected services and open streams counted afresh whenever the collector runs. MakeCounters
// resolves the labelled series of one stream kind, and LinkCountersOf keeps one such set per kind,
// so updates need no label lookup.
LinkCounters MakeCounters(const char* kind) {
  auto& reg = metrics::Default();
  static auto& in_flight =
      reg.AddGauge("driver_link_requests_in_flight",
                   "Requests sent to drivers and still waiting, by stream kind.", {"kind"});
  static auto& answers = reg.AddCounter(
      "driver_link_answers_total",
      "Waits for driver answers that ended, by stream kind and outcome.", {"kind", "outcome"});
  static auto& seconds = reg.AddHistogram(
      "driver_link_answer_duration_seconds",
      "Seconds from a request to a driver until its result arrived, by stream kind.", {"kind"},
      metrics::LatencyBuckets());
  LinkCounters c;
  c.in_flight = &in_flight.With({kind});
  c.answered = &answers.With({kind, "answered"});
  c.expired = &answers.With({kind, "expired"});
  c.closed = &answers.With({kind, "closed"});
  c.unmatched = &answers.With({kind, "unmatched"});
  c.answer_seconds = &seconds.With({kind});
  return c;
}

// The stream kind is a template argument of GetStreamServer, so a runtime loop cannot supply it;
// the fold expands to one test per kind, each adding 1 if that stream is open.
template <size_t... I>
void CountOpen(const Service& service, std::array<double, kStreamKinds>& open,
               std::index_sequence<I...>) {
  ((open[I] += service.GetStreamServer<static_cast<StreamKind>(I)>() != nullptr ? 1 : 0), ...);
}

}  // namespace

// Lowers the in-flight gauge whatever the outcome, so each call must match one earlier raise. Only
// answered waits enter the histogram, which keeps timeouts from distorting the answer times.
void LinkCounters::Ended(LinkEnd how, std::chrono::steady_clock::time_point started) const {
  in_flight->Add(-1);
  switch (how) {
    case LinkEnd::kAnswered:
      answered->Inc();
      answer_seconds->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      return;
    case LinkEnd::kExpired:
      expired->Inc();
      return;
    case LinkEnd::kClosed:
      closed->Inc();
      return;
  }
}

const LinkCounters& LinkCountersOf(StreamKind kind) {
  // Filled once, on first use, with thread-safe initialization. Names are taken by index and
  // looked up by enum value, so kStreamKindNames must follow the order of StreamKind.
  static const auto counters = [] {
    std::array<LinkCounters, kStreamKinds> all;
    for (size_t i = 0; i < kStreamKinds; ++i) all[i] = MakeCounters(kStreamKindNames[i]);
    return all;
  }();
  return counters[static_cast<size_t>(kind)];
}

// The collector holds the registry by reference, so the registry must outlive every run of the
// collector.
metrics::CollectorHandle CollectConnected(const DriverService& registry) {
  return metrics::Default().AddCollector([&registry](metrics::Registry& scrape) {
    // Fetched once per run, so the service count and the stream counts describe the same set of
    // services.
    auto services = registry.ServiceMap();
    std::array<double, kStreamKinds> open{};
    for (const auto& [id, service] : services) {
      CountOpen(*service, open, std::make_index_sequence<kStreamKinds>());
    }
    scrape.AddGauge("driver_link_services", "Connected driver services.")
        .With({})
        .Add(static_cast<double>(services.size()));
    auto& streams =
        scrape.AddGauge("driver_link_streams", "Open driver streams, by stream kind.", {"kind"});
    // Kinds without an open stream are reported too, as 0.
    for (size_t i = 0; i < kStreamKinds; ++i) streams.With({kStreamKindNames[i]}).Add(open[i]);
  });
}

}  // namespace model
