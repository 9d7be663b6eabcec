// Relative time conditions in a flow's record filter ("范围定义"): before the filter is sent to
// the platform, conditions on date columns that name a period relative to now become absolute
// bounds {"$gte": start, "$lt": end}, both written "YYYY-MM-DD hh:mm:ss" in local time.
//
// A condition text is one of (units 秒 分 时 天 周 月 季度 年; weeks start on Monday):
//   "当前<unit>"        the current period;
//   "前<n><unit>"       the n periods before the current one, up to its start;
//   "后<n><unit>"       from the start of the current period, n periods on;
//   "前<n><unit>当前"   now minus n units up to now;  "后<n><unit>当前": now up to now plus n;
//   "now <letter>"      the current year (Y), week (w), hour (h), minute (m) or second (s);
//   and the fixed words 今天 昨天 明天 本周 上周 今年 去年 明年.
// A text that is none of these is left as it is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/flow/columns.h"
#include "service/util/timex.h"

namespace flow {

// Rewrites `filter` in place. Date columns are those the column map marks as dates plus
// "createTime", "createTime_default" and "modifyTime". A condition is a text or an object of
// operators (any operator holding a relative text makes the column's value that range); lists
// under "$and" and "$or" are entered. A period count that is no number is logged as
// "流程(<flow>)时间周期转数字失败:<error>" and the condition is left unchanged.
void FormatTableDataFilterInMap(nlohmann::json& filter, const ColumnMap& columns,
                                const std::string& flow_id, util::SystemTime now);

}  // namespace flow
