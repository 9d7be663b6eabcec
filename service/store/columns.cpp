// Conversions of stored values into member types.
#include "service/store/columns.h"

#include <charconv>
#include <cmath>

namespace store {

std::optional<std::string> ValueToText(const Value& v) {
  if (v.IsNull()) return std::nullopt;
  return v.Text();
}

std::optional<bool> ValueToBool(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsNumber()) return v.AsDouble() != 0;
  if (v.IsString()) {
    const std::string& s = v.AsString();
    if (s == "1" || s == "t" || s == "true" || s == "TRUE") return true;
    if (s == "0" || s == "f" || s == "false" || s == "FALSE") return false;
  }
  return std::nullopt;
}

std::optional<util::SystemTime> ValueToTime(const Value& v) {
  if (v.IsTime()) return v.AsTime();
  if (v.IsString()) {
    if (auto t = util::ParseTimeText(v.AsString())) return *t;
  }
  return std::nullopt;
}

std::optional<int64_t> ValueToInt(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble()) {
    // Only a double inside the 64-bit range has an integer value; the check comes before the
    // conversion (NaN fails both comparisons). 0x1p63 is 2^63, the first value past the range.
    double d = v.AsDouble();
    if (d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsString()) {
    int64_t n = 0;
    const std::string& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

std::optional<double> ValueToDouble(const Value& v) {
  if (v.IsNumber()) return v.AsDouble();
  if (v.IsString()) {
    double d = 0;
    const std::string& s = v.AsString();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

}  // namespace store
