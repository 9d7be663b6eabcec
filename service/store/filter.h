// Filter translation: the `filter` object of a query document becomes SQL conditions whose
// columns are validated and quoted and whose values are all bound.
#pragma once

#include <string>

#include "errors/error.h"
#include "service/store/dialect.h"
#include "service/store/sql.h"
#include "service/store/value.h"

namespace store {

// The conditions of `filter` joined by AND, or "" when it yields none. Values are bound into
// `sql` (their placeholders continue its numbering). Fails for a column name that is not a valid
// identifier, a list or object where one value is expected, or nesting deeper than
// Value::kMaxDepth.
errors::Result<std::string> TranslateFilter(Dialect d, const Value::Object& filter, Sql* sql);

// The error of a column name that is not a valid identifier.
errors::Error InvalidColumn();

// The LIKE pattern of a `$regex` text: "^ab" -> "ab%", "ab$" -> "%ab", "ab" -> "%ab%".
std::string RegexPattern(const std::string& t);

}  // namespace store
