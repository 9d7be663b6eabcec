// Reading and writing the JSON forms of records and documents. Reading follows the platform's
// decoding rules: a key matches exactly or, failing that, ignoring case; null leaves a field
// unchanged; a value of the wrong kind fails the whole document. Writing keeps declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace entity {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class JsonReader {
 public:
  // `doc` must be an object or null; `type` names the document in error texts.
  JsonReader(const Json& doc, std::string_view type);

  void Str(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void Int(std::string_view key, int64_t* out);
  void Number(std::string_view key, double* out);
  // Any value; null leaves *out unchanged.
  void Any(std::string_view key, Json* out);
  // An object (null leaves *out unchanged).
  void Object(std::string_view key, Json* out);
  void Strings(std::string_view key, std::optional<std::vector<std::string>>* out);
  // A list of objects.
  void Objects(std::string_view key, std::optional<std::vector<Json>>* out);
  // A nested document: T::FromJSON(const Json&) -> errors::Result<T>.
  template <typename T>
  void Doc(std::string_view key, std::optional<T>* out) {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null() || !status_) return;
    auto r = T::FromJSON(*v);
    if (!r) {
      status_ = errors::Fail(r.error());
      return;
    }
    *out = std::move(*r);
  }
  template <typename T>
  void Docs(std::string_view key, std::optional<std::vector<T>>* out) {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null() || !status_) return;
    if (!v->is_array()) return Mismatch(key, *v, "list");
    std::vector<T> list;
    for (const auto& e : *v) {
      auto r = T::FromJSON(e);
      if (!r) {
        status_ = errors::Fail(r.error());
        return;
      }
      list.push_back(std::move(*r));
    }
    *out = std::move(list);
  }

  // The first failure, if any.
  const errors::Status& status() const { return status_; }

 private:
  const Json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const Json& v, std::string_view want);

  const Json& doc_;
  std::string type_;
  errors::Status status_;
};

// Fails unless `doc` is an object or null.
errors::Status RequireObject(const Json& doc, std::string_view type);

// Writing helpers: the "omit when empty" forms skip empty texts, false, zero, null and empty
// lists or objects.
void PutStr(OrderedJson& out, const char* key, const std::string& v, bool omit_empty);
void PutBool(OrderedJson& out, const char* key, bool v, bool omit_empty);
void PutJson(OrderedJson& out, const char* key, const Json& v, bool omit_empty);
void PutStrings(OrderedJson& out, const char* key, const std::optional<std::vector<std::string>>& v,
                bool omit_empty);
template <typename T>
void PutDocs(OrderedJson& out, const char* key, const std::optional<std::vector<T>>& v,
             bool omit_empty) {
  if (omit_empty && (!v || v->empty())) return;
  if (!v) {
    out[key] = nullptr;
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& e : *v) list.push_back(e.ToJSON());
  out[key] = std::move(list);
}

// Whether a JSON value counts as empty: null, false, 0, "", [] or {}.
bool EmptyJson(const Json& v);

// An ordered JSON value as a plain one (object keys then sort).
Json Plain(const OrderedJson& v);

// `v`, or the first error `r` met while reading it.
template <typename T>
errors::Result<T> Done(const JsonReader& r, T v) {
  if (!r.status()) return errors::Fail(r.status().error());
  return v;
}

}  // namespace entity
