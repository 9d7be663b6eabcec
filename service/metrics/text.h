// The Prometheus text exposition format (version 0.0.4): the pieces a family writes itself with.
//
//   # HELP <name> <help, '\' and newline escaped>
//   # TYPE <name> counter|gauge|histogram
//   <name>{<label>="<value, '\', '"' and newline escaped>",...} <value>
//
// A histogram writes <name>_bucket{...,le="<bound>"} with cumulative counts in ascending bound
// order, the last one le="+Inf", then <name>_sum and <name>_count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

// Names of metrics ([a-zA-Z_:][a-zA-Z0-9_:]*) and of labels ([a-zA-Z_][a-zA-Z0-9_]*, not
// beginning with "__", which is reserved).
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

std::string EscapeHelp(std::string_view help);
std::string EscapeLabelValue(std::string_view value);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string FormatDouble(double v);

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type);

// One sample line. `extra_name`/`extra_value`, when the name is not empty, is a last label
// (a histogram's `le`).
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, std::string_view value,
                  std::string_view extra_name = {}, std::string_view extra_value = {});

}  // namespace metrics
