// Value: one value of a query document or of a table row. Query documents arrive as JSON
// (texts, numbers, booleans, null, lists, objects) but documents built inside the service may also
// carry whole numbers and time values, which JSON cannot express; rows read from the database hold
// texts, numbers, booleans, times and NULL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "service/util/timex.h"

namespace store {

class Value {
 public:
  using List = std::vector<Value>;
  // Keys sorted, so that the SQL built from a document does not depend on insertion order.
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(util::SystemTime v) : v_(v) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsTime() const { return std::holds_alternative<util::SystemTime>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }
  // Null, bool, number, text or time: a value that binds to one placeholder.
  bool IsScalar() const { return !IsList() && !IsObject(); }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const { return IsInt() ? static_cast<double>(AsInt()) : std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  util::SystemTime AsTime() const { return std::get<util::SystemTime>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Whether the value is "empty" as a projection or document key treats it: null, false, zero,
  // empty text, empty list or object.
  bool Empty() const;

  // The value's text in its default rendering: texts as they are, numbers in the shortest form
  // that reads back the same, booleans as true/false, times as "YYYY-MM-DD hh:mm:ss" local, lists
  // and objects as JSON.
  std::string Text() const;

  // From decoded JSON: numbers become 64-bit floating point, as JSON decoding yields. Fails for
  // nesting deeper than kMaxDepth.
  static errors::Result<Value> FromJSON(const nlohmann::json& j);
  // Times are written as RFC 3339 texts.
  nlohmann::json ToJSON() const;

  bool operator==(const Value& other) const = default;

  static constexpr int kMaxDepth = 64;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, util::SystemTime, List, Object>
      v_;
};

}  // namespace store
