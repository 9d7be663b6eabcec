// Escaping, number texts and sample lines of the text exposition format.
#include "service/metrics/text.h"

#include <charconv>
#include <cmath>

namespace metrics {
namespace {

// Builds the exposition text from names and values. Both public name checks share ValidName and
// differ in that metric names may hold colons and label names may not begin with two underscores;
// a digit is refused as the first character of either. AppendHeader and AppendSample add to the
// caller's string, so a whole scrape can grow in one buffer.
bool NameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }

bool ValidLabelName(std::string_view name) {
  return ValidName(name, false) && !name.starts_with("__");
}

// Double quotes stay as they are because help text is not quoted; in a label value a bare quote
// would end the value, so EscapeLabelValue escapes it.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Escaping the backslash itself keeps a literal backslash followed by "n" distinct from an
    // escaped newline.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatDouble(double v) {
  // std::to_chars would spell these values "nan" and "inf", not the way the format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
  // the buffer suffices and `ec` goes unchecked.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(TypeName(type)).append("\n");
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, std::string_view value,
                  std::string_view extra_name, std::string_view extra_value) {
  out.append(name);
  // Without any label the braces are left out, as in "up 1".
  if (!labels.empty() || !extra_name.empty()) {
    out += '{';
    const char* sep = "";
    for (size_t i = 0; i < labels.size(); ++i) {
      // Labels and values pair up by index, so `values` must be at least as long as `labels`;
      // Family::With enforces equal counts.
      out.append(sep).append(labels[i]).append("=\"").append(EscapeLabelValue(values[i]));
      out += '"';
      sep = ",";
    }
    if (!extra_name.empty()) {
      out.append(sep).append(extra_name).append("=\"").append(extra_value).append("\"");
    }
    out += '}';
  }
  out.append(" ").append(value).append("\n");
}

}  // namespace metrics
