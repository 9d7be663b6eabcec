// The schema validator of the OpenAPI answer checker: the keyword subset of openapi_check.h.
#include <algorithm>
#include <cmath>

#include "tests/e2e/openapi_check.h"

namespace openapi {
namespace {

using detail::Member;

// The deepest schema nesting followed (a guard against reference cycles).
constexpr int kMaxSchemaDepth = 64;

std::string Kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    // nlohmann::json keeps signed and unsigned integers as separate types; both end here. A float
    // is called "number" even when integral, although HasType takes 4.0 as an integer.
    default:
      return "integer";
  }
}

bool HasType(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  // Integers are numbers too, so the value 1 satisfies both types; a oneOf that lists both refuses
  // it.
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    // A float without a fraction counts as an integer: 4.0 truncates to itself, while 1.5
    // truncates to 1 and fails.
    return v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>();
  }
  // A type name not listed above fits no value, so a misspelt type shows up as a mismatch instead
  // of passing silently.
  return false;
}

std::string Short(const Json& v) {
  std::string text = v.dump();
  // 77 bytes and the three dots make 80, the longest text let through uncut.
  return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

}  // namespace

std::vector<std::string> Document::Validate(const Json& schema, const Json& value) const {
  std::vector<std::string> out;
  Check(schema, value, "$", 0, &out);
  return out;
}

void Document::Check(const Json& schema_in, const Json& value, const std::string& where, int depth,
                     std::vector<std::string>* out) const {
  // The depth grows by one for each property, array item or composition branch entered. A schema
  // whose allOf leads back to itself would recurse on the same value without end; here it ends
  // with a problem at depth 65.
  if (depth > kMaxSchemaDepth) {
    out->push_back(where + ": schema nesting deeper than " + std::to_string(kMaxSchemaDepth));
    return;
  }
  // Tested before Deref, which returns a reference and so has no way to report a missing target.
  if (schema_in.is_object() && schema_in.contains("$ref") &&
      Resolve(schema_in.at("$ref").get<std::string>()) == nullptr) {
    out->push_back(where + ": unresolved reference " + schema_in.at("$ref").dump());
    return;
  }
  const Json& schema = Deref(schema_in);
  if (!schema.is_object()) return;
  // This must come before the type and composition checks. A null `owner` would otherwise fail its
  // own type object and then the Owner schema in allOf. The flag is read from the resolved schema,
  // so a `nullable` written beside a $ref has no effect.
  if (value.is_null() && schema.value("nullable", false)) return;
  if (schema.contains("type")) {
    std::string type = schema.at("type").get<std::string>();
    if (!HasType(value, type)) {
      out->push_back(where + ": expected " + type + ", got " + Kind(value) + " " + Short(value));
      // After a wrong type the remaining keywords would only add follow-up problems, so the check
      // of this value ends here.
      return;
    }
  }
  if (schema.contains("enum")) {
    const Json& choices = schema.at("enum");
    // Comparison is by JSON value: the text "true" differs from the boolean true, while 7 and 7.0
    // are equal.
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
      out->push_back(where + ": " + Short(value) + " is not one of " + Short(choices));
    }
  }
  if (value.is_object()) CheckObject(schema, value, where, depth, out);
  if (value.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < value.size(); ++i) {
      Check(schema.at("items"), value[i], where + "[" + std::to_string(i) + "]", depth + 1, out);
    }
  }
  CheckComposition(schema, value, where, depth, out);
}

void Document::CheckObject(const Json& schema, const Json& value, const std::string& where,
                           int depth, std::vector<std::string>* out) const {
  const Json& props = Member(schema, "properties");
  // Member yields an empty object when the keyword is absent, so the loop then does nothing. A key
  // whose value is null counts as present; whether null is allowed is decided by the property's
  // schema.
  for (const auto& name : Member(schema, "required")) {
    if (!value.contains(name.get<std::string>())) {
      out->push_back(where + ": required key " + name.dump() + " is missing");
    }
  }
  int64_t size = static_cast<int64_t>(value.size());
  if (schema.contains("minProperties") && size < schema.at("minProperties").get<int64_t>()) {
    out->push_back(where + ": " + std::to_string(size) + " keys, fewer than minProperties " +
                   schema.at("minProperties").dump());
  }
  if (schema.contains("maxProperties") && size > schema.at("maxProperties").get<int64_t>()) {
    out->push_back(where + ": " + std::to_string(size) + " keys, more than maxProperties " +
                   schema.at("maxProperties").dump());
  }
  // An absent keyword means that extra keys are allowed. Otherwise it is a boolean or a schema
  // that each extra key's value has to satisfy.
  const Json extra = schema.value("additionalProperties", Json(true));
  for (const auto& [key, v] : value.items()) {
    std::string at = where + "." + key;
    // Only this schema's own properties count. Under allOf each branch is checked alone, so a
    // branch with additionalProperties false refuses keys that a sibling branch declares.
    if (props.contains(key)) {
      Check(props.at(key), v, at, depth + 1, out);
    } else if (extra.is_boolean()) {
      if (!extra.get<bool>()) out->push_back(at + ": key not allowed here");
    } else {
      Check(extra, v, at, depth + 1, out);
    }
  }
}

void Document::CheckComposition(const Json& schema, const Json& value, const std::string& where,
                                int depth, std::vector<std::string>* out) const {
  for (const auto& sub : Member(schema, "allOf")) {
    Check(sub, value, where, depth + 1, out);
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    if (!schema.contains(key)) continue;
    int matched = 0;
    std::vector<std::string> reasons;
    for (const auto& sub : schema.at(key)) {
      // Each alternative collects into its own list, because the failure of one is no fault of the
      // value as long as another matches.
      std::vector<std::string> problems;
      Check(sub, value, where, depth + 1, &problems);
      if (problems.empty()) {
        ++matched;
      } else {
        reasons.push_back(problems.front());
      }
    }
    bool one = std::string(key) == "oneOf";
    if (matched == 0) {
      std::string why;
      // The first reason of each alternative is joined. For `one` with true: "$.one: expected
      // string, got boolean true; $.one: expected integer, got boolean true".
      for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
      out->push_back(where + ": matches none of " + key + " (" + why + ")");
    } else if (one && matched > 1) {
      out->push_back(where + ": matches " + std::to_string(matched) + " schemas of oneOf");
    }
  }
}

}  // namespace openapi
