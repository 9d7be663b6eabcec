// The sample lines of each kind of family.
#include "service/metrics/family.h"

namespace metrics {

// Checks a family's names on construction and renders its children as sample lines. Write appends
// the header and calls WriteSamples, whose specialisation for the metric kind walks the children
// through ForEach, under the family's shared lock. Invalid names throw here, which lets the
// writers append them without escaping.
FamilyBase::FamilyBase(std::string name, std::string help, Type type,
                       std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {
  if (!ValidMetricName(name_)) throw std::invalid_argument("invalid metric name: " + name_);
  for (const auto& label : labels_) {
    // The bucket lines add `le` themselves, so a histogram that declared it too would repeat the
    // label.
    if (!ValidLabelName(label) || (type_ == Type::kHistogram && label == "le")) {
      throw std::invalid_argument(name_ + ": invalid label name: " + label);
    }
  }
}

void FamilyBase::Write(std::string& out) const {
  AppendHeader(out, name_, help_, type_);
  WriteSamples(out);
}

template <>
void Family<Counter>::WriteSamples(std::string& out) const {
  ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    AppendSample(out, name_, labels_, values, std::to_string(c.Value()));
  });
}

template <>
void Family<Gauge>::WriteSamples(std::string& out) const {
  ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
    AppendSample(out, name_, labels_, values, FormatDouble(g.Value()));
  });
}

template <>
void Family<Histogram>::WriteSamples(std::string& out) const {
  const std::string bucket = name_ + "_bucket";
  ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    // One snapshot feeds every line of the child, so the +Inf bucket and _count agree even while
    // observations go on.
    auto snap = h.Snap();
    const auto& bounds = h.Bounds();
    for (size_t i = 0; i < bounds.size(); ++i) {
      AppendSample(out, bucket, labels_, values, std::to_string(snap.cumulative[i]), "le",
                   FormatDouble(bounds[i]));
    }
    const std::string count = std::to_string(snap.cumulative.back());
    AppendSample(out, bucket, labels_, values, count, "le", "+Inf");
    AppendSample(out, name_ + "_sum", labels_, values, FormatDouble(snap.sum));
    AppendSample(out, name_ + "_count", labels_, values, count);
  });
}

}  // namespace metrics
