// Grouping and aggregation: `groupBy` and `groupFields` of a query document become GROUP BY
// expressions and selected columns. Every column and output name is validated and quoted; an
// aggregate's argument is either a number or a column, never other text.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"
#include "service/store/dialect.h"
#include "service/store/value.h"

namespace store {

struct GroupPlan {
  std::vector<std::string> aggregates;  // "sum(1) AS \"n\"", ...: replace the projection
  std::vector<std::string> columns;     // selected group columns, added to the projection
  std::vector<std::string> group_by;
  std::vector<std::string> default_order;    // "\"day\" asc" for date groups, used without `sort`
  std::vector<std::string> aggregate_names;  // output names of the aggregates

  bool Empty() const { return aggregates.empty() && group_by.empty(); }
};

// Fails for an output name or column that is not a valid identifier.
errors::Result<GroupPlan> TranslateGroups(Dialect d, const Value::Object& group_by,
                                          const Value::Object& group_fields);

}  // namespace store
