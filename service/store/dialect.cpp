// Dialect differences: identifier rules and quoting, table placement, time and date formats.
#include "service/store/dialect.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace store {

// Turns names and formats into SQL fragments for the chosen dialect. Names go through
// ValidIdentifier and QuoteIdent, on which GetField and TableRef build. TimeText and DateFormat
// expect a column that is already quoted and wrap it in the dialect's formatting function. The
// formats for DateFormat come from two constant tables searched by Lookup; an unknown name or key
// yields nullopt.
std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::kMySQL:
      return "mysql";
    case Dialect::kPostgres:
      return "postgres";
    case Dialect::kSQLite:
      return "sqlite3";
  }
  return "";
}

// The match is exact and case-sensitive: "sqlite" and "MySQL" both give nullopt.
std::optional<Dialect> ParseDialect(std::string_view db_type) {
  if (db_type == "mysql") return Dialect::kMySQL;
  if (db_type == "postgres") return Dialect::kPostgres;
  if (db_type == "sqlite3") return Dialect::kSQLite;
  return std::nullopt;
}

bool ValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Reading bytes as unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fail the control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\'' || c == ':') return false;
  }
  return true;
}

std::optional<std::string> QuoteIdent(Dialect d, std::string_view name) {
  if (!ValidIdentifier(name)) return std::nullopt;
  const char q = d == Dialect::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    out += c;
    // Doubling keeps an embedded quote from ending the identifier: under PostgreSQL a"b becomes
    // "a""b".
    if (c == q) out += q;
  }
  out += q;
  return out;
}

std::optional<std::string> GetField(Dialect d, std::string_view name) {
  // The length test keeps a lone quote character from counting as both ends. All quotes at both
  // ends are stripped, so ""a"" becomes a, while a name made only of two or more quotes becomes
  // empty and is refused by QuoteIdent.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  }
  return QuoteIdent(d, name);
}

bool ValidProject(std::string_view project) {
  if (project.empty() || project.size() > 63) return false;
  for (unsigned char c : project) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> TableRef(Dialect d, std::string_view project, std::string_view table) {
  auto t = QuoteIdent(d, table);
  if (!t) return std::nullopt;
  // SQLite tables carry no project prefix, so the project is neither used nor checked here.
  if (d == Dialect::kSQLite) return t;
  if (!ValidProject(project)) return std::nullopt;
  // The dereference holds because ValidProject accepts only names that ValidIdentifier accepts
  // too.
  return *QuoteIdent(d, project) + "." + *t;
}

// The three formats give the same text, such as 2024-03-05 14:07:09, whose alphabetical order is
// also time order. Minutes are %i in MySQL but %M in SQLite.
std::string TimeText(Dialect d, std::string_view quoted_column) {
  switch (d) {
    case Dialect::kMySQL:
      return fmt::format("DATE_FORMAT({},'%Y-%m-%d %H:%i:%s')", quoted_column);
    case Dialect::kPostgres:
      return fmt::format("to_char({},'YYYY-MM-DD HH24:MI:SS')", quoted_column);
    case Dialect::kSQLite:
      return fmt::format("strftime('%Y-%m-%d %H:%M:%S',{})", quoted_column);
  }
  return std::string(quoted_column);
}

// The format is placed inside a SQL literal unescaped, so it must come from DatePartFormat or
// DateToStringFormat. SQLite takes the format before the column, the others after it.
std::string DateFormat(Dialect d, std::string_view quoted_column, std::string_view format) {
  switch (d) {
    case Dialect::kMySQL:
      return fmt::format("DATE_FORMAT({},'{}')", quoted_column, format);
    case Dialect::kPostgres:
      return fmt::format("to_char({},'{}')", quoted_column, format);
    case Dialect::kSQLite:
      return fmt::format("strftime('{}',{})", format, quoted_column);
  }
  return std::string(quoted_column);
}

namespace {

// The columns run postgres, mysql, sqlite, which is not the order of the Dialect enum; new table
// entries must follow this order.
struct FormatRow {
  std::string_view key;
  std::string_view postgres, mysql, sqlite;
};

// "$dayOfYear" produces month and day, such as 03-05, not a day number.
constexpr std::array<FormatRow, 7> kDateParts = {{
    {"$hour", "HH24", "%H", "%H"},
    {"$minute", "MI", "%i", "%M"},
    {"$month", "MM", "%m", "%m"},
    {"$week", "WW", "%U", "%W"},
    {"$dayOfWeek", "D", "%w", "%w"},
    {"$dayOfMonth", "DD", "%d", "%d"},
    {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
}};

// The last two keys contain a T, but the output has a space there. Fixed zeros round down:
// 14:07:42 becomes 14:07:00 or 14:00:00.
constexpr std::array<FormatRow, 6> kDateToString = {{
    {"%Y", "YYYY", "%Y", "%Y"},
    {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
    {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
    {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
    {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
    {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
}};

// The returned view points into string literals, so it stays valid for the whole run.
template <size_t N>
std::optional<std::string_view> Lookup(const std::array<FormatRow, N>& table, Dialect d,
                                       std::string_view key) {
  for (const auto& row : table) {
    if (row.key != key) continue;
    switch (d) {
      case Dialect::kMySQL:
        return row.mysql;
      case Dialect::kPostgres:
        return row.postgres;
      case Dialect::kSQLite:
        return row.sqlite;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> DatePartFormat(Dialect d, std::string_view word) {
  return Lookup(kDateParts, d, word);
}

std::optional<std::string_view> DateToStringFormat(Dialect d, std::string_view format) {
  return Lookup(kDateToString, d, format);
}

}  // namespace store
