// Grouping and aggregation.
#include "service/store/group.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace store {
namespace {

// Turns groupBy and groupFields into the pieces of a grouped SELECT. TranslateGroups fills one
// GroupPlan: Aggregates adds the function calls first, then each groupBy entry adds a selected
// column and a grouping expression, with date entries going through DateGroups. Names and columns
// are quoted as they are read, and an invalid one fails the whole plan, while definitions of an
// unexpected shape are skipped. No values are bound here, since numbers are written straight into
// the text. This list decides which function names may reach the SQL.
constexpr std::array<std::string_view, 7> kAggregates = {"$avg",  "$sum",   "$max",  "$min",
                                                         "$last", "$count", "$first"};

bool IsAggregate(std::string_view word) {
  for (auto a : kAggregates) {
    if (a == word) return true;
  }
  return false;
}

errors::Error InvalidName() { return errors::Error::New("invalid column name in query grouping"); }

std::string_view StripDollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return s;
}

// A number written as SQL text: whole numbers without a fraction, others in the shortest form.
std::optional<std::string> NumberText(const Value& v) {
  if (v.IsInt()) return std::to_string(v.AsInt());
  double d = v.AsDouble();
  // Infinity and NaN have no plain SQL number form, so they yield no argument and the aggregate is
  // dropped.
  if (!std::isfinite(d)) return std::nullopt;
  // The bound keeps the cast within the int64_t range. 2.0 becomes "2" and 0.5 falls through to
  // "0.5".
  if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

// The argument of an aggregate: a number, or a column named by a text (a leading "$" removed).
// Anything else yields no argument and the aggregate is skipped.
errors::Result<std::optional<std::string>> Argument(Dialect d, const Value& v) {
  // The result has three outcomes: an error for a bad column name, an empty optional for an
  // unusable value, and otherwise the argument text.
  if (v.IsNumber()) return NumberText(v);
  if (v.IsString()) {
    auto c = QuoteIdent(d, StripDollar(v.AsString()));
    if (!c) return errors::Fail(InvalidName());
    return std::optional<std::string>(*c);
  }
  return std::optional<std::string>();
}

errors::Status Aggregates(Dialect d, const Value::Object& group_fields, GroupPlan* plan) {
  for (const auto& [name, definition] : group_fields) {
    if (!definition.IsObject()) continue;
    auto alias = QuoteIdent(d, name);
    if (!alias) return errors::Fail(InvalidName());
    for (const auto& [word, value] : definition.AsObject()) {
      if (!IsAggregate(word)) continue;
      // An object names its own aggregate words; the outer word is not used then.
      Value::Object single{{word, value}};
      // {n: {$sum: 1}} is called through `single` and gives sum(1). With {n: {$max: {$sum: 1}}}
      // the inner object is used instead, which also gives sum(1).
      const Value::Object& calls = value.IsObject() ? value.AsObject() : single;
      for (const auto& [fn, arg_value] : calls) {
        if (!IsAggregate(fn)) continue;
        auto arg = Argument(d, arg_value);
        if (!arg) return errors::Fail(arg.error());
        if (!*arg) continue;
        plan->aggregates.push_back(fmt::format("{}({}) AS {}", fn.substr(1), **arg, *alias));
        // Pushed together with the call, so both vectors keep the same length and order.
        plan->aggregate_names.push_back(name);
      }
    }
  }
  return {};
}

// A date group: the formatted column selected as the output name and grouped by it.
void DateGroup(Dialect d, const std::string& alias, const std::string& column,
               std::string_view format, GroupPlan* plan) {
  plan->columns.push_back(DateFormat(d, column, format) + " AS " + alias);
  // Grouping by the alias relies on the formatted column being selected under that name in the
  // same SELECT.
  plan->group_by.push_back(alias);
  plan->default_order.push_back(alias + " asc");
}

errors::Status DateGroups(Dialect d, const std::string& alias, const Value::Object& definition,
                          GroupPlan* plan) {
  for (const auto& [word, value] : definition) {
    if (word == "$dateToString") {
      if (!value.IsObject()) continue;
      const auto& o = value.AsObject();
      auto f = o.find("format"), c = o.find("date");
      // Both "format" and "date" must be present as texts; otherwise the entry is skipped without
      // an error.
      if (f == o.end() || c == o.end() || !f->second.IsString() || !c->second.IsString()) continue;
      auto format = DateToStringFormat(d, f->second.AsString());
      if (!format) continue;
      auto column = QuoteIdent(d, StripDollar(c->second.AsString()));
      if (!column) return errors::Fail(InvalidName());
      DateGroup(d, alias, *column, *format, plan);
      continue;
    }
    auto format = DatePartFormat(d, word);
    // A word that names no date part is skipped, but a known one with an invalid column fails.
    if (!format || !value.IsString()) continue;
    auto column = QuoteIdent(d, StripDollar(value.AsString()));
    if (!column) return errors::Fail(InvalidName());
    DateGroup(d, alias, *column, *format, plan);
  }
  return {};
}

}  // namespace

errors::Result<GroupPlan> TranslateGroups(Dialect d, const Value::Object& group_by,
                                          const Value::Object& group_fields) {
  GroupPlan plan;
  // Runs even when group_by is empty, so aggregates can cover all filtered rows as a single
  // result.
  if (auto s = Aggregates(d, group_fields, &plan); !s) return errors::Fail(s.error());
  for (const auto& [name, definition] : group_by) {
    auto alias = QuoteIdent(d, name);
    if (!alias) return errors::Fail(InvalidName());
    if (definition.IsString()) {
      if (definition.AsString().empty()) {
        // An empty definition groups by the output name itself, so no alias is needed.
        plan.group_by.push_back(*alias);
        plan.columns.push_back(*alias);
        continue;
      }
      auto column = QuoteIdent(d, StripDollar(definition.AsString()));
      if (!column) return errors::Fail(InvalidName());
      // Groups by the source column and selects it under the output name: {city: "$town"} groups
      // by town and returns it as city.
      plan.group_by.push_back(*column);
      plan.columns.push_back(*column + " AS " + *alias);
    } else if (definition.IsObject()) {
      if (auto s = DateGroups(d, *alias, definition.AsObject(), &plan); !s) {
        return errors::Fail(s.error());
      }
    }
  }
  return plan;
}

}  // namespace store
