// JSON inputs and targets of the client's methods.
#include "apiclient/io.h"

#include <cmath>

#include "service/util/json.h"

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
    return util::WriteJSON(value);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

errors::Status Target::Decode(const std::string& raw) const {
  if (!decode_) return {};
  try {
    decode_(nlohmann::json::parse(raw));
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

}  // namespace apiclient
