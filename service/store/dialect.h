// What differs between MySQL, PostgreSQL and SQLite in the SQL the store composes: identifier
// checks and quoting, where a project's tables live, how a time column is rendered as text and
// how date parts are formatted.
//
// Every name that reaches SQL text passes through QuoteIdent: it must be a valid identifier
// (ValidIdentifier) and is wrapped in the dialect's quote character with embedded quote
// characters doubled. No other text from a request is ever written into SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace store {

enum class Dialect { kMySQL, kPostgres, kSQLite };

// "mysql", "postgres", "sqlite3".
std::string_view DialectName(Dialect d);
std::optional<Dialect> ParseDialect(std::string_view db_type);

// A column, alias, table, database or schema name that may be written into SQL: 1 to 64 bytes,
// no control character, no single quote (which the statement layer reads as the start of a
// literal) and no colon (which it reads as a placeholder).
bool ValidIdentifier(std::string_view name);

// The name wrapped in the dialect's quotes: `name` under MySQL, "name" otherwise; embedded
// quote characters are doubled. Returns nullopt for an invalid name.
std::optional<std::string> QuoteIdent(Dialect d, std::string_view name);

// Column quoting of the query language (GetField): a name wrapped in double quotes is unwrapped
// first, then quoted as above.
std::optional<std::string> GetField(Dialect d, std::string_view name);

// The project-qualified table: `project`.`table` (MySQL: the project's database),
// "project"."table" (PostgreSQL: the project's schema), "table" (SQLite: shared tables).
std::optional<std::string> TableRef(Dialect d, std::string_view project, std::string_view table);

// A project id that names a database or schema: letters, digits, '_' and '-', 1 to 63 bytes
// (PostgreSQL silently truncates longer names, which would let two projects share one schema).
bool ValidProject(std::string_view project);

// The quoted column rendered as second-precision text, for comparison with a time value.
std::string TimeText(Dialect d, std::string_view quoted_column);

// The quoted column formatted by a date-part format (already in the dialect's own notation).
std::string DateFormat(Dialect d, std::string_view quoted_column, std::string_view format);

// The dialect's format for a date-part word ("$hour", "$minute", "$month", "$week",
// "$dayOfWeek", "$dayOfMonth", "$dayOfYear") or nullopt.
std::optional<std::string_view> DatePartFormat(Dialect d, std::string_view word);
// The dialect's format for a `$dateToString` format ("%Y", "%Y-%V", "%Y-%m", "%Y-%m-%d",
// "%Y-%m-%dT%H:%M:00", "%Y-%m-%dT%H:00:00") or nullopt.
std::optional<std::string_view> DateToStringFormat(Dialect d, std::string_view format);

}  // namespace store
