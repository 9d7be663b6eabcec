// A checker for the statements the query translator writes: outside quoted identifiers only
// known keywords, function names, placeholders, numbers and punctuation may appear, every quoted
// identifier is closed with its embedded quotes doubled, single-quoted literals are only the
// translator's own date formats, the placeholders are :p1..:pN in order for N bound values, and
// numbers bind with the kind their value allows.
// Any text from a query document that escaped quoting shows up as a violation.
#pragma once

#include <optional>
#include <string>

#include "service/store/dialect.h"
#include "service/store/sql.h"

namespace fuzzing {

// nullopt when the statement is well formed, else what is wrong with it.
std::optional<std::string> CheckStatement(store::Dialect d, const store::Sql& sql);

// nullopt when every number of the statement binds with the right kind: as an integer exactly
// when it is whole and exactly representable, else as a double.
std::optional<std::string> CheckKinds(const store::Sql& sql);

// Builds every statement a query document yields in every dialect (typed and untyped, after the
// time-range rewriting, and the filter alone as a delete by filter writes it) and checks each;
// returns the first violation. Documents that do not parse or that the translator refuses are no
// violation.
std::optional<std::string> CheckDocument(const std::string& json_text);

}  // namespace fuzzing
