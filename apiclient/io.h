// Input and Target: how client methods take the values they send as JSON and where they decode
// the JSON results they receive, for any type that nlohmann::json converts from and to.
//
//   nlohmann::json query = {{"filter", {{"type", "指令事件"}}}};
//   std::vector<FlowSchema> flows;                     // with from_json
//   client.QueryFlow(ctx, project, query, &flows);     // Input from a value, Target from a pointer
//   client.CreateLog(ctx, project, &log, nullptr);     // Input from a pointer: null is "missing"
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace apiclient {

// A JSON number as a 64-bit integer: integers in range, and floating-point numbers that are whole
// and inside the range (the range is checked before converting). nullopt for anything else.
std::optional<int64_t> JSONInt64(const nlohmann::json& j);

class Input {
 public:
  Input() = default;  // missing
  template <typename T>
  Input(const T* value) {  // NOLINT(google-explicit-constructor): null is a missing value
    if (value != nullptr) to_json_ = [value] { return nlohmann::json(*value); };
  }
  template <typename T>
    requires(!std::is_pointer_v<T> && !std::is_same_v<T, Input> && !std::is_null_pointer_v<T>)
  Input(const T& value)  // NOLINT(google-explicit-constructor)
      : to_json_([&value] { return nlohmann::json(value); }) {}

  bool Missing() const { return !to_json_; }

  // The value as JSON text (HTML characters escaped). Fails with the converter's error text, or
  // for a number JSON cannot hold ("json: unsupported value: NaN", "+Inf", "-Inf").
  errors::Result<std::string> Marshal() const;

 private:
  std::function<nlohmann::json()> to_json_;
};

class Target {
 public:
  Target() = default;  // nothing is decoded
  Target(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  Target(T* out) {  // NOLINT(google-explicit-constructor)
    if (out == nullptr) return;
    decode_ = [out](const nlohmann::json& j) {
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        *out = j;
      } else {
        j.get_to(*out);
      }
    };
  }

  bool Empty() const { return !decode_; }

  // Parses `raw` (under the nesting limit of outside documents) and converts it into the target;
  // the parser's or converter's error text.
  errors::Status Decode(const std::string& raw) const;

 private:
  std::function<void(const nlohmann::json&)> decode_;
};

}  // namespace apiclient
