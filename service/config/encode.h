// Writing a record as JSON: fields in declaration order under their field names, maps with
// sorted keys, and, when asked, the values of secret fields masked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config/tree.h"

namespace config {

// Written in place of a non-empty secret; an empty secret stays empty.
inline constexpr std::string_view kSecretMask = "******";

// Password, SigningKey, SK, SecretAccessKey and Token hold secrets.
bool IsSecretField(std::string_view name);

class Encoder;
template <typename S>
concept EncodableSection = requires(Encoder& e, S& s) {
  Fields(e, s);
};

class Encoder {
 public:
  explicit Encoder(bool maskSecrets) : mask_(maskSecrets) {}

  template <typename T>
  void operator()(std::string_view name, T& field) {
    out_[std::string(name)] = Value(field, mask_ && IsSecretField(name));
  }

  nlohmann::ordered_json Take() { return std::move(out_); }

 private:
  nlohmann::ordered_json Value(const std::string& v, bool secret) const;
  nlohmann::ordered_json Value(int64_t v, bool) const { return v; }
  nlohmann::ordered_json Value(uint64_t v, bool) const { return v; }
  nlohmann::ordered_json Value(bool v, bool) const { return v; }
  nlohmann::ordered_json Value(const std::vector<std::string>& v, bool) const { return v; }
  nlohmann::ordered_json Value(const std::map<std::string, std::string>& v, bool) const;
  // Raw sections: keys sorted, secret-named keys (any case) masked.
  nlohmann::ordered_json Value(const Tree& v, bool secret) const;

  template <EncodableSection S>
  nlohmann::ordered_json Value(S& section, bool) const {
    Encoder inner(mask_);
    Fields(inner, section);
    return inner.Take();
  }
  template <EncodableSection S>
  nlohmann::ordered_json Value(std::vector<S>& list, bool) const {
    auto out = nlohmann::ordered_json::array();
    for (auto& item : list) out.push_back(Value(item, false));
    return out;
  }
  template <EncodableSection S>
  nlohmann::ordered_json Value(std::map<std::string, S>& map, bool) const {
    auto out = nlohmann::ordered_json::object();
    for (auto& [key, item] : map) out[key] = Value(item, false);
    return out;
  }

  bool mask_;
  nlohmann::ordered_json out_ = nlohmann::ordered_json::object();
};

// `record` as a JSON object (the record is taken by copy because the field lists visit mutable
// records).
template <EncodableSection T>
nlohmann::ordered_json ToJSON(T record, bool maskSecrets) {
  Encoder encoder(maskSecrets);
  Fields(encoder, record);
  return encoder.Take();
}

}  // namespace config
