// Rewriting relative time conditions of a record filter into absolute bounds.
#include "internal/flow/filter_time.h"

#include "logger/logger.h"
#include "service/store/time_range.h"

namespace flow {
namespace {

using Json = nlohmann::json;

bool IsDateKey(const std::string& key, const ColumnMap& columns) {
  // These names are tested before the map, so they count as dates even when the schema has no such
  // column.
  if (key == "createTime" || key == "createTime_default" || key == "modifyTime") return true;
  auto it = columns.find(key);
  return it != columns.end() && IsDateColumn(it->second);
}

// The range a text names, as {"$gte","$lt"}; null when it names none.
Json RangeOf(const std::string& text, const std::string& flow_id, util::SystemTime now) {
  std::string bad;
  auto range = store::RelativeRange(text, now, &bad);
  if (!range) {
    if (!bad.empty()) logger::Errorf("流程({})时间周期转数字失败:{}", flow_id, bad);
    return nullptr;
  }
  // The range is half-open: for 今天 on 2024-05-03 it runs from "2024-05-03 00:00:00" up to but
  // excluding "2024-05-04 00:00:00".
  return Json{{"$gte", util::FormatDateTime(range->first)},
              {"$lt", util::FormatDateTime(range->second)}};
}

void RewriteCondition(Json& value, const std::string& flow_id, util::SystemTime now) {
  if (value.is_string()) {
    Json range = RangeOf(value.get<std::string>(), flow_id, now);
    if (!range.is_null()) value = std::move(range);
    return;
  }
  if (!value.is_object()) return;
  // Operators are visited in sorted key order and the first relative text replaces the whole
  // object. {"$gte": "今天", "$lt": "明天"} thus becomes the range of 今天, and "$lt" is not consulted.
  for (auto& [op, inner] : value.items()) {
    if (!inner.is_string()) continue;
    Json range = RangeOf(inner.get<std::string>(), flow_id, now);
    if (!range.is_null()) {
      value = std::move(range);
      // The return is essential: the assignment has destroyed the object being iterated, so `op`,
      // `inner` and the iterator are no longer valid.
      return;
    }
  }
}

void Rewrite(Json& filter, const ColumnMap& columns, const std::string& flow_id,
             util::SystemTime now, int depth) {
  // The root has depth 0, so levels 0 to 32 are rewritten and anything deeper keeps its texts; the
  // bound limits recursion on nested filters.
  if (!filter.is_object() || depth > 32) return;
  for (auto& [key, value] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!value.is_array()) continue;
      for (auto& branch : value) Rewrite(branch, columns, flow_id, now, depth + 1);
    } else if (IsDateKey(key, columns)) {
      RewriteCondition(value, flow_id, now);
    }
  }
}

}  // namespace

void FormatTableDataFilterInMap(nlohmann::json& filter, const ColumnMap& columns,
                                const std::string& flow_id, util::SystemTime now) {
  // One `now` serves the whole filter, so all its conditions are resolved against the same moment.
  Rewrite(filter, columns, flow_id, now, 0);
}

}  // namespace flow
