// JSON writing with the platform's conventions, and CopyByJson.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace util {

// Compact JSON text with '<', '>' and '&' escaped as \u003c, \u003e, \u0026. Keys of
// nlohmann::json come out sorted; ordered_json keeps declaration order.
std::string WriteJSON(const nlohmann::json& value);
std::string WriteJSON(const nlohmann::ordered_json& value);

// Copies `src` into `dst` of another type by writing `src` as JSON and reading that JSON back
// into `dst` (both types need to_json / from_json).
template <typename Src, typename Dst>
errors::Status CopyByJson(const Src* src, Dst* dst) {
  if (dst == nullptr) return errors::Fail(errors::Error::New("dst cannot be nil"));
  if (src == nullptr) return errors::Fail(errors::Error::New("src cannot be nil"));
  nlohmann::json doc;
  try {
    doc = *src;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("unable to marshal src: {}", e.what()));
  }
  try {
    doc.get_to(*dst);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("unable to unmarshal into dst: {}", e.what()));
  }
  return {};
}

}  // namespace util
