// QueryOption: decoding and encoding of the query document.
#include "service/store/query_option.h"

#include <cmath>

#include "base/json.h"

namespace store {
namespace {

errors::Error KindError(std::string_view key, std::string_view want) {
  return errors::Error::Newf("query document: \"{}\" must be {}", key, want);
}

// A JSON number that is a whole number fitting 64 bits.
std::optional<int64_t> WholeNumber(const nlohmann::json& j) {
  // Unsigned first: is_number_integer() holds for unsigned numbers as well, and those past
  // INT64_MAX would wrap into negative ones.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    // 9223372036854775808 (2^63) is the first value refused here.
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Negative numbers, such as the -1 of a descending sort, take this path, because the parser
  // stores whole numbers without a sign as unsigned.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    // The range first (0x1p63 is 2^63, the first value past it; NaN fails both comparisons),
    // then wholeness, then the conversion.
    double d = j.get<double>();
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

errors::Status ReadObject(const nlohmann::json& j, std::string_view key, Value::Object* out) {
  auto it = j.find(key);
  // A missing key and an explicit null mean the same: the option keeps its default. The other
  // readers follow this rule too.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return errors::Fail(KindError(key, "an object"));
  auto v = Value::FromJSON(*it);
  if (!v) return errors::Fail(v.error());
  *out = std::move(v->AsObject());
  return {};
}

errors::Status ReadBool(const nlohmann::json& j, std::string_view key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Only true and false pass; 0, 1 and "true" are errors.
  if (!it->is_boolean()) return errors::Fail(KindError(key, "a boolean"));
  *out = it->get<bool>();
  return {};
}

errors::Status ReadInt(const nlohmann::json& j, std::string_view key, std::optional<int64_t>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto n = WholeNumber(*it);
  // 10.0 is accepted as 10, while 2.5 and "10" fail. The sign is not checked here, and an absent
  // key leaves the optional empty rather than 0.
  if (!n) return errors::Fail(KindError(key, "a whole number"));
  *out = *n;
  return {};
}

errors::Status ReadSort(const nlohmann::json& j, QueryOption* q) {
  auto it = j.find("sort");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return errors::Fail(KindError("sort", "an object"));
  for (const auto& [k, v] : it->items()) {
    auto n = WholeNumber(v);
    if (!n) return errors::Fail(KindError("sort", "an object of whole numbers"));
    // The target is a std::map, so the keys are later walked in name order, not in document order:
    // {"b":1,"a":-1} yields a before b. Entries stored before a bad value do no harm, because
    // FromJSON then discards the whole option.
    q->sort[k] = *n;
  }
  return {};
}

}  // namespace

errors::Result<QueryOption> QueryOption::FromJSON(const nlohmann::json& j) {
  QueryOption q;
  if (j.is_null()) return q;
  if (!j.is_object()) return errors::Fail(errors::Error::New("query document must be an object"));
  // The list is built in full before the loop starts, so every reader runs, and the first failure
  // in this order is the one reported. Keys that no reader asks for are ignored.
  for (auto status :
       {ReadObject(j, "filter", &q.filter), ReadObject(j, "project", &q.project), ReadSort(j, &q),
        ReadInt(j, "skip", &q.skip), ReadInt(j, "limit", &q.limit),
        ReadBool(j, "withCount", &q.withCount), ReadBool(j, "withoutBody", &q.withoutBody),
        ReadObject(j, "groupBy", &q.groupBy), ReadObject(j, "groupFields", &q.groupFields),
        ReadObject(j, "distinct", &q.distinct), ReadBool(j, "withTags", &q.withTags)}) {
    if (!status) return errors::Fail(status.error());
  }
  return q;
}

errors::Result<QueryOption> QueryOption::Parse(std::string_view text) {
  // Bounded nesting: the conversions of a deeper document would overflow the stack.
  auto j = base::ParseJSON(text);
  if (!j) {
    return errors::Fail(
        errors::Error::Newf("query document is not valid JSON: {}", j.error().Text()));
  }
  // Text that is valid JSON but neither an object nor null, such as [1], gets past the parser and
  // is refused here.
  return FromJSON(*j);
}

nlohmann::json QueryOption::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  auto put_object = [&j](const char* key, const Value::Object& obj) {
    if (!obj.empty()) j[key] = Value(obj).ToJSON();
  };
  put_object("filter", filter);
  put_object("project", project);
  if (!sort.empty()) {
    for (const auto& [k, v] : sort) j["sort"][k] = v;
  }
  // Zero is left out like an absent value, so a skip or limit of 0 comes back from FromJSON as an
  // empty optional.
  if (skip && *skip != 0) j["skip"] = *skip;
  if (limit && *limit != 0) j["limit"] = *limit;
  if (withCount) j["withCount"] = true;
  if (withoutBody) j["withoutBody"] = true;
  put_object("groupBy", groupBy);
  put_object("groupFields", groupFields);
  put_object("distinct", distinct);
  if (withTags) j["withTags"] = true;
  // An option with nothing set gives {}, not null.
  return j;
}

}  // namespace store
