// The statement checker and the document driver shared by the fuzzer and its replay test.
#include "tests/fuzz/sql_checker.h"

#include <cctype>
#include <cmath>
#include <set>
#include <string_view>

#include "service/store/plan.h"
#include "service/store/statement.h"
#include "service/store/time_range.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

// Matching is exact and case-sensitive, which is why null and NULL are both listed. A keyword or
// function the translator starts to write must be added here, or CheckStatement reports it as a
// bare word.
const std::set<std::string_view>& Words() {
  static const std::set<std::string_view> words = {
      "SELECT",      "FROM",     "DELETE",       "WHERE",        "AND",
      "OR",          "GROUP",    "BY",           "ORDER",        "LIMIT",
      "OFFSET",      "AS",       "CAST",         "json",         "asc",
      "desc",        "in",       "not",          "is",           "null",
      "NULL",        "like",     "count",        "avg",          "sum",
      "max",         "min",      "last",         "first",        "to_char",
      "DATE_FORMAT", "strftime", "JSON_EXTRACT", "JSON_UNQUOTE", "json_extract_path_text",
      "grouped_rows"};
  return words;
}

// The literals the translator writes itself: time renderings and date formats.
bool KnownLiteral(store::Dialect d, std::string_view lit) {
  static const std::set<std::string_view> fixed = {"%Y-%m-%d %H:%i:%s", "YYYY-MM-DD HH24:MI:SS",
                                                   "%Y-%m-%d %H:%M:%S"};
  if (fixed.contains(lit)) return true;
  // These formats are asked of the translator for dialect d, so one that only another dialect
  // renders is refused, while the fixed ones above pass in every dialect.
  for (auto word :
       {"$hour", "$minute", "$month", "$week", "$dayOfWeek", "$dayOfMonth", "$dayOfYear"}) {
    if (store::DatePartFormat(d, word) == lit) return true;
  }
  for (auto f : {"%Y", "%Y-%V", "%Y-%m", "%Y-%m-%d", "%Y-%m-%dT%H:%M:00", "%Y-%m-%dT%H:00:00"}) {
    if (store::DateToStringFormat(d, f) == lit) return true;
  }
  return false;
}

}  // namespace

// One pass from left to right: i stands at the start of a token, and each branch either moves it
// past that token or returns a violation.
std::optional<std::string> CheckStatement(store::Dialect d, const store::Sql& sql) {
  const std::string& s = sql.text;
  const char ident = d == store::Dialect::kMySQL ? '`' : '"';
  size_t next_placeholder = 1;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ident) {
      // A quoted identifier: runs to a quote that is not doubled.
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return "unterminated identifier at " + std::to_string(i);
        if (s[j] == ident) {
          // A doubled quote is part of the name, so both characters are skipped. In `a``b` from
          // index 0, the pair at 2 and 3 is passed over and the quote at 5 closes the name,
          // leaving i at 6.
          if (j + 1 < s.size() && s[j + 1] == ident) {
            ++j;
            continue;
          }
          break;
        }
        // The unsigned cast matters: where char is signed, bytes of 0x80 and above would be
        // negative and count as control characters.
        if (s[j] == '\'' || s[j] == ':' || static_cast<unsigned char>(s[j]) < 0x20) {
          return "forbidden character inside identifier at " + std::to_string(j);
        }
      }
      if (j == i + 1) return "empty identifier at " + std::to_string(i);
      i = j + 1;
    } else if (c == '\'') {
      // The literal ends at the very next single quote; doubling is not honoured here, unlike in
      // identifiers.
      size_t j = s.find('\'', i + 1);
      if (j == std::string::npos) return "unterminated literal at " + std::to_string(i);
      if (!KnownLiteral(d, std::string_view(s).substr(i + 1, j - i - 1))) {
        return "unexpected literal " + s.substr(i, j - i + 1);
      }
      i = j + 1;
    } else if (c == ':') {
      std::string want = ":p" + std::to_string(next_placeholder);
      // The prefix alone is not enough: when :p1 is due, :p10 starts with the same three
      // characters, and the digit after them gives it away.
      if (s.compare(i, want.size(), want) != 0 ||
          (i + want.size() < s.size() &&
           std::isdigit(static_cast<unsigned char>(s[i + want.size()])))) {
        return "placeholder out of order at " + std::to_string(i);
      }
      ++next_placeholder;
      i += want.size();
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (!Words().contains(std::string_view(s).substr(i, j - i))) {
        return "bare word " + s.substr(i, j - i);
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      // The run is taken loosely as one token, such as -1.5e+3, without checking that it forms a
      // valid number.
      size_t j = i + 1;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                              s[j] == 'e' || s[j] == '+' || s[j] == '-')) {
        ++j;
      }
      i = j;
    } else if (std::string_view(" (),.*=!<>").find(c) != std::string_view::npos) {
      ++i;
    } else {
      // A semicolon ends up here, so a second statement cannot follow the first, and so does a
      // double quote in MySQL.
      return std::string("unexpected character '") + c + "' at " + std::to_string(i);
    }
  }
  // The counter holds the next number due: after :p1 and :p2 it is 3, so two values must be bound.
  if (next_placeholder - 1 != sql.args.size()) {
    return "placeholders " + std::to_string(next_placeholder - 1) + " for " +
           std::to_string(sql.args.size()) + " bound values";
  }
  return std::nullopt;
}

// A number binds as an integer only when it is whole and exactly representable; every other
// number (1e300, fractions, infinities) binds as a double, decided without converting it first.
std::optional<std::string> CheckKinds(const store::Sql& sql) {
  std::string kinds = store::Statement::Kinds(sql);
  for (size_t i = 0; i < kinds.size() && i < sql.args.size(); ++i) {
    const store::Value& v = sql.args[i];
    if (!v.IsDouble()) continue;
    double d = v.AsDouble();
    // 9e15 lies just below 2^53, up to which a double holds every whole number exactly. So 5.0
    // must bind as 'i', while 2.5, 1e300 and infinity must not; the bound also fails for NaN.
    bool whole = std::fabs(d) < 9e15 && d == std::trunc(d);
    if ((kinds[i] == 'i') != whole) return "number " + v.Text() + " bound as '" + kinds[i] + "'";
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> CheckSql(store::Dialect d, const store::Sql& sql) {
  if (auto bad = CheckStatement(d, sql)) {
    return std::string(store::DialectName(d)) + ": " + *bad + " in: " + sql.text;
  }
  if (auto bad = CheckKinds(sql)) return *bad + " in: " + sql.text;
  return std::nullopt;
}

}  // namespace

// The document is parsed once, then translated afresh for each dialect, and the first violation
// ends the whole check.
std::optional<std::string> CheckDocument(const std::string& json_text) {
  auto q = store::QueryOption::Parse(json_text);
  if (!q) return std::nullopt;
  // The time column gives the typed pass a column of a non-default type to translate.
  static const store::Schema schema{{
      store::Column{.name = "id", .size = 30, .primary_key = true},
      store::Column{.name = "name"},
      store::Column{.name = "time", .type = store::ColumnType::kTime},
  }};
  // A fixed "now" keeps runs reproducible.
  const util::SystemTime now{std::chrono::seconds(1715768430)};
  for (auto d : {store::Dialect::kMySQL, store::Dialect::kPostgres, store::Dialect::kSQLite}) {
    // The rewriting works on a copy, so each dialect starts from the filter as parsed and not from
    // one already rewritten.
    store::QueryOption rewritten = *q;
    store::RewriteTimeRanges(rewritten.filter, now);
    std::string table = *store::TableRef(d, "project", "table");
    // The null schema is the untyped pass. The cast is needed because a braced list in a range-for
    // must have elements of one type.
    for (const store::Schema* s : {&schema, static_cast<const store::Schema*>(nullptr)}) {
      auto plan = store::BuildSelect(d, table, s, rewritten);
      // A refusal skips only this schema; the other one and the delete below are still tried.
      if (!plan) continue;
      for (const auto* sql : {&plan->rows, &plan->count}) {
        if (auto bad = CheckSql(d, *sql)) return bad;
      }
    }
    // The filter alone, as a delete or an update by filter writes it.
    store::Sql del;
    // WhereClause returns the text and gets del for the bound values; unless they land in
    // del.args, the placeholder count in CheckStatement does not match.
    auto where = store::WhereClause(d, rewritten.filter, &del);
    if (!where) continue;
    del.text = "DELETE FROM " + table + *where;
    if (auto bad = CheckSql(d, del)) return bad;
  }
  return std::nullopt;
}

Finding CheckQueryDocument(std::string_view input) { return CheckDocument(std::string(input)); }

}  // namespace fuzzing
