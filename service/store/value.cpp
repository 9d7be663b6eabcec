// Value: rendering and JSON conversion.
#include "service/store/value.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"

namespace store {
namespace {

// Converts between JSON trees and Value, and renders a Value as text. FromJSON starts the
// recursion at depth 0 and each list or object adds one, so a value at depth 64 still passes and
// one at 65 fails. Text hands lists and objects to ToJSON, which recurses without a depth check of
// its own.
errors::Result<Value> FromJSONAt(const nlohmann::json& j, int depth) {
  if (depth > Value::kMaxDepth) {
    return errors::Fail(errors::Error::New("query document nested too deeply"));
  }
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJSONAt(e, depth + 1);
        // A failure below leaves through every level unchanged, and the partly built list is
        // dropped.
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Value::Object obj;
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSONAt(e, depth + 1);
        if (!v) return v;
        obj.insert_or_assign(k, std::move(*v));
      }
      return Value(std::move(obj));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return errors::Fail(errors::Error::New("unsupported JSON value"));
}

}  // namespace

bool Value::Empty() const {
  if (IsNull()) return true;
  if (IsBool()) return !AsBool();
  if (IsInt()) return AsInt() == 0;
  if (IsDouble()) return AsDouble() == 0;
  if (IsString()) return AsString().empty();
  if (IsList()) return AsList().empty();
  if (IsObject()) return AsObject().empty();
  // Only a time gets this far, and it counts as non-empty whatever its value.
  return false;
}

std::string Value::Text() const {
  if (IsNull()) return "<nil>";
  if (IsBool()) return AsBool() ? "true" : "false";
  if (IsInt()) return std::to_string(AsInt());
  if (IsDouble()) {
    double d = AsDouble();
    // Whole numbers from JSON are doubles here, so 42.0 prints as "42". The 1e15 bound also keeps
    // the cast within int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  if (IsString()) return AsString();
  if (IsTime()) return util::FormatDateTime(AsTime());
  // Times inside a list or object come out as RFC 3339, unlike a time rendered on its own.
  return base::WriteJSON(ToJSON());
}

errors::Result<Value> Value::FromJSON(const nlohmann::json& j) { return FromJSONAt(j, 0); }

// Not a lossless round trip: through FromJSON a whole number returns as a double and a time as a
// string, so neither equals the original.
nlohmann::json Value::ToJSON() const {
  if (IsNull()) return nullptr;
  if (IsBool()) return AsBool();
  if (IsInt()) return AsInt();
  if (IsDouble()) return AsDouble();
  if (IsString()) return AsString();
  if (IsTime()) return util::FormatRFC3339(AsTime());
  if (IsList()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : AsList()) out.push_back(e.ToJSON());
    return out;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : AsObject()) out[k] = e.ToJSON();
  return out;
}

}  // namespace store
