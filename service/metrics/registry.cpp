// Family registration, collectors and the scrape.
#include "service/metrics/registry.h"

#include <stdexcept>

#include "service/metrics/process.h"

namespace metrics {

// Keeps metric families and renders them together with what collectors report at scrape time. The
// typed Add functions go through Add, which returns the family already known by that name or
// appends a new one. Scrape writes the registered families, then runs the collectors into a
// temporary registry and writes that. A collector must not add or drop collectors of the same
// registry, whose collector lock is held while it runs, and a registry must outlive its collector
// handles.
CollectorRegistration::~CollectorRegistration() { registry_->RemoveCollector(id_); }

template <typename M>
Family<M>& Registry::Add(const std::string& name, const std::string& help, Type type,
                         std::vector<std::string> labels, typename Family<M>::Make make) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->Name() != name) continue;
    auto* same = dynamic_cast<Family<M>*>(f.get());
    // The help text is not compared. The first registration's help and factory stay in force, so a
    // histogram registered again with other bounds keeps its first ones.
    if (!same || f->GetType() != type || f->Labels() != labels) {
      throw std::logic_error(name + ": registered again with another type or labels");
    }
    return *same;
  }
  auto family = std::make_unique<Family<M>>(name, help, type, std::move(labels), std::move(make));
  auto& out = *family;
  families_.push_back(std::move(family));
  return out;
}

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels) {
  return Add<Counter>(name, help, Type::kCounter, std::move(labels),
                      [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels) {
  return Add<Gauge>(name, help, Type::kGauge, std::move(labels),
                    [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<std::string> labels,
                                          std::shared_ptr<const std::vector<double>> bounds) {
  for (size_t i = 1; i < bounds->size(); ++i) {
    // The negated comparison refuses equal neighbours and also a NaN beside another bound, which a
    // plain >= test would let through.
    if (!((*bounds)[i - 1] < (*bounds)[i])) {
      throw std::invalid_argument(name + ": bucket bounds must ascend strictly");
    }
  }
  return Add<Histogram>(name, help, Type::kHistogram, std::move(labels),
                        [bounds] { return std::make_unique<Histogram>(bounds); });
}

CollectorHandle Registry::AddCollector(Collector collector) {
  std::lock_guard lock(collectors_mu_);
  // Ids only rise and the map is sorted by id, so collectors run in the order they were added.
  uint64_t id = next_id_++;
  collectors_.emplace(id, std::move(collector));
  return std::make_shared<CollectorRegistration>(this, id);
}

void Registry::RemoveCollector(uint64_t id) {
  std::lock_guard lock(collectors_mu_);
  collectors_.erase(id);
}

void Registry::WriteFamilies(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->Write(out);
}

std::string Registry::Scrape() const {
  std::string out;
  WriteFamilies(out);
  // Starting empty, the collectors' Add calls sum up this scrape's values and not those of earlier
  // ones.
  Registry collected;
  {
    std::lock_guard lock(collectors_mu_);
    for (const auto& [id, collect] : collectors_) collect(collected);
  }
  collected.WriteFamilies(out);
  return out;
}

Registry& Default() {
  static Registry* const registry = [] {
    auto* r = new Registry;
    // The registry is never deleted, so this static handle still finds it alive when it is
    // destroyed at exit.
    static const CollectorHandle process = r->AddCollector(CollectProcess);
    return r;
  }();
  return *registry;
}

}  // namespace metrics
