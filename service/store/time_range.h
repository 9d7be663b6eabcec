// Dynamic time ranges: before translation, the texts of time columns in a filter are rewritten.
// Relative words ("今天", "本周", "前3天", "当前月", "后2时当前", "now h", ...) become an object
// {"$gte": start, "$lt": end} of local times; other texts that read as times become times, so
// that the comparison renders the column as text; empty texts become null.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "service/store/value.h"
#include "service/util/timex.h"

namespace store {

// The start and end of the range a relative time word names at `now`, or nullopt when the text
// is not such a word. A word whose count is no number, or whose range reaches past the
// four-digit years, yields nullopt and sets *bad_count to the parse error text.
std::optional<std::pair<util::SystemTime, util::SystemTime>> RelativeRange(
    std::string_view text, util::SystemTime now, std::string* bad_count = nullptr);

// Rewrites the filter's time entries in place: the top-level entries named by `time_columns`
// (or, when null, by the fixed list of time column names), and those of the objects listed
// under a top-level `$or` and under an `$and` inside them.
void RewriteTimeRanges(Value::Object& filter, util::SystemTime now,
                       const std::set<std::string, std::less<>>* time_columns = nullptr);

// The fixed list of time column names.
bool IsTimeColumnName(std::string_view name);

}  // namespace store
