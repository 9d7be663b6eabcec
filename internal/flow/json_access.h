// Reading loosely typed JSON documents (flow records, settings, schemas): a value of the wrong
// JSON type counts as absent.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace flow {

using Json = nlohmann::json;

// The member `key` of object `j` when it is an object; nullptr otherwise.
inline const Json* Object(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}
// The member `key` of object `j` when it is a list; nullptr otherwise.
inline const Json* List(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? &*it : nullptr;
}
// The member `key` of object `j` when it is a text.
inline std::optional<std::string> Text(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// The member `key` of object `j` when it is a text, else "".
inline std::string TextOr(const Json& j, const char* key) { return Text(j, key).value_or(""); }
// True only when the member `key` is the boolean true.
inline bool IsTrue(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// A value as text: a text as it is, anything else as its JSON.
inline std::string AsText(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace flow
