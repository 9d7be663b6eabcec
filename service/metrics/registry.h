// Registry: the metric families of a process and the collectors that report values read at
// scrape time (queue depths, connected drivers, the process's memory), written out in the text
// exposition format.
//
//   auto& calls = metrics::Default().AddCounter("driver_x_total", "What it counts.", {"kind"});
//   calls.With({"run"}).Inc();
//   auto keep = metrics::Default().AddCollector([&](metrics::Registry& scrape) {
//     scrape.AddGauge("driver_y", "What it shows.").With({}).Add(queue.size());
//   });
//   std::string text = metrics::Default().Scrape();
//
// Families are never removed. A collector runs on the scraping thread, under the registry's
// collector lock, into a fresh registry of its own for that scrape; two collectors that report
// into the same family add up. Dropping the handle AddCollector returned waits for a scrape that
// runs the collector and removes it, so that nothing it reads is used after its owner went.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/metrics/family.h"

namespace metrics {

class Registry;
using Collector = std::function<void(Registry& scrape)>;

// Removes its collector from the registry when destroyed.
class CollectorRegistration {
 public:
  CollectorRegistration(Registry* registry, uint64_t id) : registry_(registry), id_(id) {}
  ~CollectorRegistration();
  CollectorRegistration(const CollectorRegistration&) = delete;
  CollectorRegistration& operator=(const CollectorRegistration&) = delete;

 private:
  Registry* const registry_;
  const uint64_t id_;
};
using CollectorHandle = std::shared_ptr<CollectorRegistration>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family of `name`, created on the first call; a later call with the same name must name
  // the same type and labels (std::logic_error otherwise). Invalid names throw
  // std::invalid_argument.
  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labels = {});
  // `bounds` ascend strictly (std::invalid_argument otherwise); +Inf is implied.
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels,
                                  std::shared_ptr<const std::vector<double>> bounds);

  [[nodiscard]] CollectorHandle AddCollector(Collector collector);

  // Every family in the order of registration, then what the collectors report.
  std::string Scrape() const;

 private:
  friend class CollectorRegistration;
  void RemoveCollector(uint64_t id);
  void WriteFamilies(std::string& out) const;
  template <typename M>
  Family<M>& Add(const std::string& name, const std::string& help, Type type,
                 std::vector<std::string> labels, typename Family<M>::Make make);

  mutable std::mutex mu_;  // guards families_; never held while a collector runs
  std::vector<std::unique_ptr<FamilyBase>> families_;
  mutable std::mutex collectors_mu_;  // guards collectors_ and next_id_; held while they run
  std::map<uint64_t, Collector> collectors_;
  uint64_t next_id_ = 0;
};

// The process's registry (never destroyed), with the process collector (process.h) installed.
Registry& Default();

}  // namespace metrics
