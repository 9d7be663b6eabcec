// JSON values of record fields, with secret masking.
#include "service/config/encode.h"

#include <array>

namespace config {
namespace {

// Produces the JSON for texts, text maps and raw trees, replacing secrets with kSecretMask when
// masking is on. These names serve two checks: IsSecretField matches record fields exactly, while
// SortedMasked matches raw keys in any letter case.
constexpr std::array<std::string_view, 5> kSecretFields = {"Password", "SigningKey", "SK",
                                                           "SecretAccessKey", "Token"};

// A list passes its secret flag on to its items, so with masking on, a Token key holding ["a", ""]
// becomes ["******", ""].
nlohmann::ordered_json SortedMasked(const Tree& node, bool mask, bool secret) {
  if (secret && node.is_string() && !node.get_ref<const std::string&>().empty()) {
    return std::string(kSecretMask);
  }
  if (node.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : node) out.push_back(SortedMasked(item, mask, secret));
    return out;
  }
  if (!node.is_object()) return node;
  // ordered_json keeps insertion order, so keys go through a sorted map first; it holds pointers
  // into node to avoid copying subtrees.
  std::map<std::string, const Tree*> sorted;
  for (const auto& [key, value] : node.items()) sorted.emplace(key, &value);
  auto out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : sorted) {
    bool keySecret = false;
    if (mask) {
      for (auto name : kSecretFields) keySecret = keySecret || EqualFoldASCII(key, name);
    }
    out[key] = SortedMasked(*value, mask, keySecret);
  }
  return out;
}

}  // namespace

bool IsSecretField(std::string_view name) {
  for (auto secret : kSecretFields) {
    if (name == secret) return true;
  }
  return false;
}

nlohmann::ordered_json Encoder::Value(const std::string& v, bool secret) const {
  if (secret && !v.empty()) return std::string(kSecretMask);
  return v;
}

nlohmann::ordered_json Encoder::Value(const std::map<std::string, std::string>& v, bool) const {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : v) out[key] = value;
  return out;
}

nlohmann::ordered_json Encoder::Value(const Tree& v, bool secret) const {
  return SortedMasked(v, mask_, secret);
}

}  // namespace config
