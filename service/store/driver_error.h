// Database driver failures: the text each dialect reports (cleaned of SQL and secrets) and the
// classification the store's recovery reads from it.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "service/store/dialect.h"

namespace soci {
class soci_error;
class session;
}  // namespace soci

namespace store {

struct DriverFailure;

// The failure's driver text without any statement text: PostgreSQL "ERROR: <first line of the
// message> (SQLSTATE <code>)", MySQL "Error <number>: <message>", SQLite the engine's message.
// Syntax errors lose the part that quotes the statement. `session`, when given, is checked for a
// lost connection.
DriverFailure DescribeFailure(Dialect d, const soci::soci_error& e,
                              soci::session* session = nullptr);

// `text` with every occurrence of `secret` replaced by "******".
std::string ScrubSecret(std::string text, std::string_view secret);

// The classified errors, each a plain error with its fixed text.
const errors::Error& ErrDBNotExist();     // "db not exist"
const errors::Error& ErrTableNotExist();  // "table not exist"
const errors::Error& ErrUnknownColumn();  // "Unknown column"
const errors::Error& ErrCachePlan();      // "cached plan must not change result type"
inline constexpr std::string_view kErrLackColumn = "does not exist";

enum class ErrorClass { kOther, kDBNotExist, kTableNotExist, kUnknownColumn, kCachePlan };

// Classifies a driver error (possibly wrapped under a response code) by its text.
ErrorClass Classify(Dialect d, std::string_view project, const errors::Error& err);

// Whether `err` reports a missing database (or schema) of any project, or a missing table: the
// normal state of a project's first use, which the store recovers from.
bool IsMissingObject(Dialect d, const errors::Error& err);

// CheckErr: the classified error for `err`, or `err` itself.
errors::Error CheckErr(Dialect d, std::string_view project, const errors::Error& err);

}  // namespace store
