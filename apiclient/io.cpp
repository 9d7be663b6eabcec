// JSON inputs and targets of the client's methods.
#include "apiclient/io.h"

#include <cmath>

#include "base/json.h"

namespace apiclient {
namespace {

// The first number of `j` that JSON cannot hold, as Go's encoder names it; "" when none.
std::string Unsupported(const nlohmann::json& j) {
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return "";
  }
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (auto bad = Unsupported(item); !bad.empty()) return bad;
    }
  }
  return "";
}

}  // namespace

errors::Result<std::string> Input::Marshal() const {
  if (!to_json_) return std::string("null");
  try {
    nlohmann::json value = to_json_();
    if (auto bad = Unsupported(value); !bad.empty()) {
      return errors::Fail(errors::Error::New("json: unsupported value: " + bad));
    }
    return base::WriteJSON(value);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

std::optional<int64_t> JSONInt64(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  if (!j.is_number_float()) return std::nullopt;
  double d = j.get<double>();
  // 0x1p63 is 2^63, the first value past the range; NaN fails every comparison.
  if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

errors::Status Target::Decode(const std::string& raw) const {
  if (!decode_) return {};
  auto doc = base::ParseJSON(raw);
  if (!doc) return errors::Fail(doc.error());
  try {
    decode_(*doc);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

}  // namespace apiclient
