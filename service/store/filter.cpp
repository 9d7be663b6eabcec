// Filter translation. Each entry (key, value) is translated with the key as both the column and
// the operator word; inside a column's object each (operator, value) keeps the column. Every
// column is quoted through GetField and every value is bound; an operator with a value of the
// wrong kind adds no condition.
#include "service/store/filter.h"

#include <array>
#include <vector>

namespace store {

// Turns a nested filter object into a list of SQL conditions that are joined by AND.
// TranslateFilter starts one Translator, whose Object hands each entry to Entry; Entry picks the
// operator, and the helpers quote the column, bind the value and append the finished text to the
// caller's list. Lists under $or and $and run Object again one level deeper and fold the result
// into one bracketed condition. Placeholders come from one shared Sql, and values are bound in the
// order in which they appear in the text. The first failure ends the whole translation.
errors::Error InvalidColumn() { return errors::Error::New("invalid column name in query"); }

namespace {

// Consulted for the words inside a column's object. A new operator needs an entry here and a
// branch in Entry: without the entry the word goes to Direct, which compares its value for
// equality.
constexpr std::array<std::string_view, 13> kOperators = {"$eq",  "$ne", "$gt",  "$gte",    "$lt",
                                                         "$lte", "$in", "$nin", "$exists", "$regex",
                                                         "$not", "$or", "$and"};

bool IsOperator(std::string_view word) {
  for (auto op : kOperators) {
    if (op == word) return true;
  }
  return false;
}

errors::Error InvalidValue() { return errors::Error::New("invalid value in query filter"); }

using Conds = std::vector<std::string>;

// Carries the dialect and the caller's Sql through one translation. After a failure, `out` and the
// Sql may still hold what earlier entries added, so neither is usable then.
class Translator {
 public:
  Translator(Dialect d, Sql* sql) : d_(d), sql_(sql) {}

  // One condition per entry of `obj`, appended to `out`.
  errors::Status Object(const Value::Object& obj, Conds* out, int depth) {
    // Groups passes depth + 1 on each nested list, so this check bounds the recursion for deeply
    // nested input.
    if (depth > Value::kMaxDepth)
      return errors::Fail(errors::Error::New("query nested too deeply"));
    for (const auto& [key, value] : obj) {
      if (auto s = Entry(key, key, value, out, depth); !s) return s;
    }
    return {};
  }

 private:
  errors::Result<std::string> Col(std::string_view column) {
    auto q = GetField(d_, column);
    // The column is checked before its value is bound, so a bad name leaves no stray argument
    // behind.
    if (!q) return errors::Fail(InvalidColumn());
    return *q;
  }

  errors::Result<std::string> Bind(const Value& v) {
    if (!v.IsScalar()) return errors::Fail(InvalidValue());
    return sql_->Bind(v);
  }

  // "%s <op> ?" with the column rendered as text when the value is a time.
  errors::Status Compare(std::string_view column, std::string_view op, const Value& v, Conds* out) {
    auto c = Col(column);
    if (!c) return errors::Fail(c.error());
    auto p = Bind(v);
    if (!p) return errors::Fail(p.error());
    std::string lhs = v.IsTime() ? TimeText(d_, *c) : *c;
    out->push_back(lhs + " " + std::string(op) + " " + *p);
    return {};
  }

  errors::Status Null(std::string_view column, bool is_null, Conds* out) {
    auto c = Col(column);
    if (!c) return errors::Fail(c.error());
    out->push_back(*c + (is_null ? " is null" : " is not null"));
    return {};
  }

  errors::Status In(std::string_view column, const Value::List& list, bool negate, Conds* out) {
    auto c = Col(column);
    if (!c) return errors::Fail(c.error());
    // An empty list matches no row with IN and every row with NOT IN.
    if (list.empty()) {
      out->push_back(negate ? "1=1" : "1=0");
      return {};
    }
    std::string placeholders;
    // Each element gets its own placeholder, so three values give three placeholders separated by
    // commas. A list or object among the elements fails the filter.
    for (const auto& e : list) {
      auto p = Bind(e);
      if (!p) return errors::Fail(p.error());
      if (!placeholders.empty()) placeholders += ",";
      placeholders += *p;
    }
    out->push_back(*c + (negate ? " not in (" : " in (") + placeholders + ")");
    return {};
  }

  errors::Status Like(std::string_view column, std::string pattern, bool negate, Conds* out) {
    auto c = Col(column);
    if (!c) return errors::Fail(c.error());
    out->push_back(*c + (negate ? " not like " : " like ") + sql_->Bind(std::move(pattern)));
    return {};
  }

  // `$regex` (or `$regex` inside `$not`).
  errors::Status Regex(std::string_view column, const Value& v, bool negate, Conds* out) {
    if (v.IsString()) {
      // An empty text adds no condition, also when negated, instead of the pattern "%%".
      if (v.AsString().empty()) return {};
      return Like(column, RegexPattern(v.AsString()), negate, out);
    }
    return Like(column, "%" + v.Text() + "%", negate, out);
  }

  // Equality on "column.path.to.value": the JSON value at the path inside the text column.
  errors::Status JsonEq(std::string_view dotted, const Value& v, Conds* out) {
    if (!v.IsScalar()) return errors::Fail(InvalidValue());
    // The first dot ends the column name: "extra.user.id" reads column "extra" at path "user.id".
    // Callers pass only names that contain a dot.
    size_t dot = dotted.find('.');
    auto c = Col(dotted.substr(0, dot));
    if (!c) return errors::Fail(c.error());
    std::string_view path = dotted.substr(dot + 1);
    if (d_ == Dialect::kPostgres) {
      std::string args;
      for (size_t start = 0;;) {
        size_t end = path.find('.', start);
        // Each path step is bound as its own argument, here "user" and then "id". On the last step
        // `end` is npos, and substr cuts the oversized count at the end of the path.
        args += ", " + sql_->Bind(std::string(path.substr(start, end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      std::string lhs = "json_extract_path_text(CAST(" + *c + " AS json)" + args + ")";
      if (v.IsNull()) {
        out->push_back(lhs + " is null");
      } else {
        // json_extract_path_text returns text, so the value is bound as text too; a number bound
        // as such would meet a text operand.
        out->push_back(lhs + " = " + sql_->Bind(v.Text()));
      }
      return {};
    }
    // Here the whole path is one bound argument, such as "$.user.id". It is bound before the value
    // because it stands first in the text.
    std::string extract = "JSON_EXTRACT(" + *c + ", " + sql_->Bind("$." + std::string(path)) + ")";
    if (v.IsNull()) {
      out->push_back(extract + " is null");
    } else if (d_ == Dialect::kMySQL && !v.IsNumber()) {
      // MariaDB returns JSON texts quoted and booleans as words: compare the unquoted text.
      out->push_back("JSON_UNQUOTE(" + extract + ") = " + sql_->Bind(v.Text()));
    } else {
      out->push_back(extract + " = " + sql_->Bind(v));
    }
    return {};
  }

  // Equality of a plain value: IN for a list, IS NULL for null, JSON path on a dotted key.
  errors::Status Direct(std::string_view column, const Value& v, Conds* out) {
    bool dotted = column.find('.') != std::string_view::npos;
    if (v.IsList()) {
      // A plain column can use IN. A JSON path gets one equality per element, joined by OR,
      // because each element chooses its own form of comparison, such as "is null" for null.
      if (!dotted) return In(column, v.AsList(), false, out);
      Conds any;
      for (const auto& e : v.AsList()) {
        if (auto s = JsonEq(column, e, &any); !s) return s;
      }
      // An empty list matches no row, the same result In gives for a plain column.
      out->push_back(any.empty() ? "1=0" : "(" + Join(any, " OR ") + ")");
      return {};
    }
    if (dotted) return JsonEq(column, v, out);
    // In SQL, "= NULL" is never true, so null needs its own test.
    if (v.IsNull()) return Null(column, true, out);
    auto c = Col(column);
    if (!c) return errors::Fail(c.error());
    auto p = Bind(v);
    if (!p) return errors::Fail(p.error());
    out->push_back(*c + " = " + *p);
    return {};
  }

  // `$or` / `$and` over a list of objects: each object's conditions joined by AND form a group.
  errors::Status Groups(const Value::List& list, const char* sep, Conds* out, int depth) {
    Conds groups;
    for (const auto& e : list) {
      if (!e.IsObject()) continue;
      Conds inner;
      // A fresh list keeps this object's conditions apart until they are joined, so the AND inside
      // a group cannot mix with `sep`.
      if (auto s = Object(e.AsObject(), &inner, depth + 1); !s) return s;
      if (inner.empty()) continue;
      groups.push_back(inner.size() == 1 ? inner[0] : "(" + Join(inner, " AND ") + ")");
    }
    // The outer brackets keep an OR together once it is joined to its neighbours by AND. With
    // quoting left out, [{a:1},{b:2,c:3}] under $or becomes "(a = ? OR (b = ? AND c = ?))". If no
    // group remains, nothing is added.
    if (!groups.empty()) out->push_back("(" + Join(groups, sep) + ")");
    return {};
  }

  errors::Status Not(std::string_view column, const Value& v, Conds* out) {
    if (v.IsObject()) {
      for (const auto& [op, inner] : v.AsObject()) {
        if (op == "$in" && inner.IsList()) {
          if (auto s = In(column, inner.AsList(), true, out); !s) return s;
        } else if (op == "$regex") {
          if (auto s = Regex(column, inner, true, out); !s) return s;
        }
      }
      return {};
    }
    if (v.IsNull()) return Null(column, false, out);
    if (v.IsList()) return In(column, v.AsList(), true, out);
    return Compare(column, "!=", v, out);
  }

  errors::Status Entry(std::string_view column, std::string_view op, const Value& v, Conds* out,
                       int depth) {
    if (op == "$eq") {
      // A dotted name is a path into a JSON column, which Compare does not handle.
      if (column.find('.') != std::string_view::npos) return JsonEq(column, v, out);
      return Compare(column, "=", v, out);
    }
    if (op == "$ne") return v.IsNull() ? Null(column, false, out) : Compare(column, "!=", v, out);
    if (op == "$gt") return Compare(column, ">", v, out);
    if (op == "$gte") return Compare(column, ">=", v, out);
    if (op == "$lt") return Compare(column, "<", v, out);
    if (op == "$lte") return Compare(column, "<=", v, out);
    if (op == "$in" || op == "$nin") {
      if (!v.IsList()) return {};
      return In(column, v.AsList(), op == "$nin", out);
    }
    // Null takes "is null" as its flag, hence the negation: true gives "is not null", false gives
    // "is null".
    if (op == "$exists") return v.IsBool() ? Null(column, !v.AsBool(), out) : errors::Status{};
    if (op == "$regex") return Regex(column, v, false, out);
    if (op == "$not") return Not(column, v, out);
    if (op == "$or" || op == "$and") {
      if (v.IsList()) return Groups(v.AsList(), op == "$or" ? " OR " : " AND ", out, depth);
      if (!v.IsObject()) return {};
      Conds inner;
      for (const auto& [k, e] : v.AsObject()) {
        if (auto s = Direct(k, e, &inner); !s) return s;
      }
      if (op == "$and") {
        // The receiving list is joined by AND anyway, so these conditions need no brackets.
        out->insert(out->end(), inner.begin(), inner.end());
      } else if (!inner.empty()) {
        out->push_back("(" + Join(inner, " AND ") + ")");
      }
      return {};
    }
    // Not an operator word: the key names a column.
    if (v.IsObject()) {
      // This recursion does not pass through Object, so it needs its own depth check.
      if (depth + 1 > Value::kMaxDepth) {
        return errors::Fail(errors::Error::New("query nested too deeply"));
      }
      for (const auto& [inner_op, inner] : v.AsObject()) {
        // Several operators on one column each add a condition: {age: {$gte: 18, $lt: 65}} yields
        // both bounds, joined by AND later.
        auto s = IsOperator(inner_op) ? Entry(column, inner_op, inner, out, depth + 1)
                                      : Direct(column, inner, out);
        if (!s) return s;
      }
      return {};
    }
    return Direct(column, v, out);
  }

  Dialect d_;
  // Not owned; it must outlive the translator, which is a local of TranslateFilter.
  Sql* sql_;
};

}  // namespace

std::string RegexPattern(const std::string& t) {
  // LIKE matches against the whole value, so leaving out the "%" at one end is what anchors the
  // pattern there.
  if (!t.empty() && t.front() == '^') {
    return (t.size() == 1 ? t : t.substr(1)) + "%";
  }
  if (!t.empty() && t.back() == '$') return "%" + t.substr(0, t.size() - 1);
  return "%" + t + "%";
}

errors::Result<std::string> TranslateFilter(Dialect d, const Value::Object& filter, Sql* sql) {
  Conds conds;
  Translator t(d, sql);
  // Only arguments are added to `sql`; the condition text is returned and the caller places it.
  if (auto s = t.Object(filter, &conds, 0); !s) return errors::Fail(s.error());
  return Join(conds, " AND ");
}

}  // namespace store
