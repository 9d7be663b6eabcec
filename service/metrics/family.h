// Family: one metric name with fixed label names, and its children, one per set of label values.
// A child is created on first use and lives as long as its family; the reference With returns
// stays valid, so callers with fixed labels look it up once and keep it.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/metrics/metric.h"
#include "service/metrics/text.h"

namespace metrics {

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& Name() const { return name_; }
  Type GetType() const { return type_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  // The HELP and TYPE lines, then one sample (a histogram: its series) per child, children in
  // the order of their label values.
  void Write(std::string& out) const;

 protected:
  virtual void WriteSamples(std::string& out) const = 0;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
};

template <typename M>
class Family final : public FamilyBase {
 public:
  using Make = std::function<std::unique_ptr<M>()>;
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels, Make make)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labels)),
        make_(std::move(make)) {
    // A family without labels always shows its one sample.
    if (labels_.empty()) With(std::vector<std::string>{});
  }

  // The child of `values`, one per label name in order; std::invalid_argument for another count.
  M& With(const std::vector<std::string>& values) {
    if (values.size() != labels_.size()) {
      throw std::invalid_argument(name_ + ": wrong number of label values");
    }
    {
      std::shared_lock lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& child = children_[values];
    if (!child) child = make_();
    return *child;
  }
  M& With(std::initializer_list<std::string_view> values) {
    return With(std::vector<std::string>(values.begin(), values.end()));
  }

  // Calls `fn(values, child)` for every child, in the order of their label values.
  void ForEach(const std::function<void(const std::vector<std::string>&, const M&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : children_) fn(values, *child);
  }

 private:
  void WriteSamples(std::string& out) const override;

  const Make make_;
  mutable std::shared_mutex mu_;  // guards children_ (the map, not the children's values)
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

template <>
void Family<Counter>::WriteSamples(std::string& out) const;
template <>
void Family<Gauge>::WriteSamples(std::string& out) const;
template <>
void Family<Histogram>::WriteSamples(std::string& out) const;

}  // namespace metrics
