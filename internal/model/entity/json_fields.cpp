// Reading and writing the JSON forms of records and documents.
#include "internal/model/entity/json_fields.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace entity {
namespace {

// Reads typed fields out of a JSON document and writes fields back with optional omission of empty
// ones. A JsonReader looks each key up through Find and records the first failure in its status;
// from then on every read does nothing, so callers read all fields in a row and check status()
// once at the end. The Put helpers do the reverse, with EmptyJson deciding what counts as empty
// for arbitrary values.
std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Compares byte by byte, so "serialno" matches "serialNo", but letters of several bytes are not
// folded as units. The casts matter because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Null is accepted as a document without keys: every later read then finds nothing and leaves its
// field unchanged.
errors::Status RequireObject(const Json& doc, std::string_view type) {
  if (doc.is_object() || doc.is_null()) return {};
  return errors::Fail(
      errors::Error::Newf("json: cannot unmarshal {} into value of type {}", KindOf(doc), type));
}

// Only a reference to the document is kept, so it must outlive the reader. A document of the wrong
// kind sets the failure here, which turns all reads that follow into no-ops.
JsonReader::JsonReader(const Json& doc, std::string_view type) : doc_(doc), type_(type) {
  status_ = RequireObject(doc, type);
}

const Json* JsonReader::Find(std::string_view key) const {
  if (!doc_.is_object()) return nullptr;
  // The exact key wins over a variant in another case: with {"ID":"x","id":"y"}, looking up "id"
  // gives "y".
  auto it = doc_.find(key);
  if (it != doc_.end()) return &*it;
  // With several variants and no exact match, the first in key order is taken; Json sorts its keys
  // by byte, so "ID" comes before "Id".
  for (auto i = doc_.begin(); i != doc_.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

void JsonReader::Mismatch(std::string_view key, const Json& v, std::string_view want) {
  // Later mismatches must not replace the first one, which is the error the caller reports.
  if (!status_) return;
  status_ = errors::Fail(errors::Error::Newf(
      "json: cannot unmarshal {} into field {}.{} of type {}", KindOf(v), type_, key, want));
}

void JsonReader::Str(std::string_view key, std::string* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  *out = v->get<std::string>();
}

void JsonReader::Bool(std::string_view key, bool* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  *out = v->get<bool>();
}

void JsonReader::Int(std::string_view key, int64_t* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole floats are accepted: 3.0 reads as 3 and 1e3 as 1000, while 2.5 is a mismatch. The
    // bound lies just under the int64_t maximum of about 9.22e18, so the cast cannot overflow; NaN
    // fails the first test and infinity the second.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return;
    }
  }
  Mismatch(key, *v, "int");
}

void JsonReader::Number(std::string_view key, double* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_number()) return Mismatch(key, *v, "float64");
  *out = v->get<double>();
}

// A null value is treated like a missing key, so the caller cannot tell them apart.
void JsonReader::Any(std::string_view key, Json* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  *out = *v;
}

void JsonReader::Object(std::string_view key, Json* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_object()) return Mismatch(key, *v, "object");
  *out = *v;
}

void JsonReader::Strings(std::string_view key, std::optional<std::vector<std::string>>* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Built aside so that *out changes only when every element is a string; here a null element is a
  // mismatch.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Mismatch(key, e, "string");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
}

void JsonReader::Objects(std::string_view key, std::optional<std::vector<Json>>* out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null() || !status_) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]object");
  std::vector<Json> list;
  for (const auto& e : *v) {
    // Null elements pass and stay in the list as null, so users of the list must not assume that
    // each entry is an object.
    if (!e.is_object() && !e.is_null()) return Mismatch(key, e, "object");
    list.push_back(e);
  }
  *out = std::move(list);
}

// Looks at the top level only: {"a":null} is not empty, while 0.0 and false are.
bool EmptyJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.get<int64_t>() == 0;
    default:
      return false;
  }
}

void PutStr(OrderedJson& out, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  out[key] = v;
}

void PutBool(OrderedJson& out, const char* key, bool v, bool omit_empty) {
  if (omit_empty && !v) return;
  out[key] = v;
}

void PutJson(OrderedJson& out, const char* key, const Json& v, bool omit_empty) {
  // With omit_empty, a JSON 0 or false is dropped as well, not just null and empty containers.
  if (omit_empty && EmptyJson(v)) return;
  out[key] = OrderedJson(v);
}

void PutStrings(OrderedJson& out, const char* key, const std::optional<std::vector<std::string>>& v,
                bool omit_empty) {
  // An absent list and an empty one are both skipped here; without omit_empty they stay distinct,
  // as null and [].
  if (omit_empty && (!v || v->empty())) return;
  if (!v) {
    out[key] = nullptr;
    return;
  }
  out[key] = *v;
}

Json Plain(const OrderedJson& v) { return Json(v); }

}  // namespace entity
