// Filtering of fixture records by query documents.
#include "match.h"

namespace platformsim {
namespace {

// Only number with number or text with text can be ordered. Operator relies on this to make a
// mixed comparison a non-match instead of falling back on the JSON library's ordering between
// types.
bool Comparable(const Json& a, const Json& b) {
  return (a.is_number() && b.is_number()) || (a.is_string() && b.is_string());
}

bool InList(const Json& v, const Json& list) {
  if (!list.is_array()) return false;
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

// `field` is null when the record lacks the key. The value operators then see a JSON null, while
// $exists looks at the pointer and so tells a missing field from one stored as null.
bool Operator(const std::string& op, const Json* field, const Json& arg) {
  static const Json kNull;
  const Json& v = field ? *field : kNull;
  if (op == "$eq") return v == arg;
  if (op == "$ne") return v != arg;
  if (op == "$in") return InList(v, arg);
  if (op == "$nin") return !InList(v, arg);
  if (op == "$exists") return arg.is_boolean() && (field != nullptr) == arg.get<bool>();
  if (op == "$regex") {
    return v.is_string() && arg.is_string() &&
           v.get<std::string>().find(arg.get<std::string>()) != std::string::npos;
  }
  if (!Comparable(v, arg)) return false;
  if (op == "$gt") return v > arg;
  if (op == "$gte") return v >= arg;
  if (op == "$lt") return v < arg;
  if (op == "$lte") return v <= arg;
  // An unknown operator matches nothing.
  return false;
}

// An empty object, or one with any key not starting with '$', is a plain value to be compared for
// equality.
bool IsOperatorObject(const Json& cond) {
  if (!cond.is_object() || cond.empty()) return false;
  for (const auto& [k, v] : cond.items()) {
    if (k.empty() || k[0] != '$') return false;
  }
  return true;
}

}  // namespace

// All keys of the filter must hold, and branches recurse; a filter that is not an object accepts
// every record.
bool Matches(const Json& record, const Json& filter) {
  if (!filter.is_object()) return true;
  for (const auto& [key, cond] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!cond.is_array()) continue;
      // These starting values make an empty $and hold and an empty $or fail.
      bool any = false, all = true;
      for (const auto& branch : cond) {
        bool m = Matches(record, branch);
        any = any || m;
        all = all && m;
      }
      if ((key == "$and" && !all) || (key == "$or" && !any)) return false;
      continue;
    }
    const Json* field = nullptr;
    if (record.is_object()) {
      auto it = record.find(key);
      if (it != record.end()) field = &*it;
    }
    if (IsOperatorObject(cond)) {
      // Several operators on one field must all hold, so {"$gte":2,"$lt":5} is a range.
      for (const auto& [op, arg] : cond.items()) {
        if (!Operator(op, field, arg)) return false;
      }
    } else if (field == nullptr || *field != cond) {
      return false;
    }
  }
  return true;
}

Json Select(const Json& all, const Json& query, int64_t* count) {
  Json filter = query.is_object() && query.contains("filter") ? query["filter"] : Json::object();
  Json matched = Json::array();
  if (all.is_array()) {
    for (const auto& r : all) {
      if (Matches(r, filter)) matched.push_back(r);
    }
  }
  *count = static_cast<int64_t>(matched.size());
  int64_t skip = query.is_object() ? query.value("skip", int64_t{0}) : 0;
  int64_t limit = query.is_object() ? query.value("limit", int64_t{0}) : 0;
  Json page = Json::array();
  // The count is taken before paging: with 5 matches, skip 2 and limit 2, the page holds matches 2
  // and 3 (from zero) and count is 5. A limit of 0 or less means no limit.
  for (int64_t i = std::max<int64_t>(skip, 0); i < *count; ++i) {
    if (limit > 0 && static_cast<int64_t>(page.size()) >= limit) break;
    page.push_back(matched[static_cast<size_t>(i)]);
  }
  return page;
}

}  // namespace platformsim
