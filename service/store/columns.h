// Column declarations of a stored record. Each record type declares its columns once, binding
// each to a member; the store derives the table definition of every dialect, inserts, updates
// and row reading from that one declaration.
//
//   const store::Fields<Rec>& Rec::StoreFields() {
//     static const auto* f = &(*new store::Fields<Rec>())
//         .Add({.name = "id", .size = 30, .primary_key = true, .comment = "唯一标识"}, &Rec::id)
//         .Add({.name = "time", .type = store::ColumnType::kTime, .index = "idx_time"},
//         &Rec::time);
//     return *f;
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/store/value.h"

namespace store {

enum class ColumnType { kText, kBool, kTime, kInt, kFloat };

struct Column {
  std::string name{};
  ColumnType type = ColumnType::kText;
  int size = 0;           // > 0: a variable-length text of at most `size` characters
  bool nullable = false;  // NULL allowed; otherwise NOT NULL
  bool primary_key = false;
  bool unique = false;       // a unique index on this column alone
  std::string index{};       // the name of a non-unique index on this column
  std::string comment{};     // part of the table definition
  bool insert_time = false;  // set to the current time on insert when absent
};

// A table row: one value per column of a schema, null for NULL.
using Row = std::vector<Value>;

// A non-unique index over several columns, in order. Under MySQL, unbounded text columns enter
// it with the default indexable length as prefix.
struct Index {
  std::string name{};  // the declared name; qualified by the table name where names are shared
  std::vector<std::string> columns{};
};

struct Schema {
  std::vector<Column> columns;
  std::vector<Index> indexes{};  // indexes over several columns
  // Index of the column or -1.
  int Find(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  // Index of the primary key column or -1.
  int Key() const {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].primary_key) return static_cast<int>(i);
    }
    return -1;
  }
};

// Conversions of a stored value into a member's type; a value of another kind is converted where
// the meaning is plain (a number 1 read as true, a text read as a time) and otherwise left unset.
std::optional<std::string> ValueToText(const Value& v);
std::optional<bool> ValueToBool(const Value& v);
std::optional<util::SystemTime> ValueToTime(const Value& v);
std::optional<int64_t> ValueToInt(const Value& v);
std::optional<double> ValueToDouble(const Value& v);

// The columns of record type R, each bound to a member. Supported members: std::string (always
// written; "empty" when the text is empty), std::optional<T> for T in std::string, bool,
// util::SystemTime, int64_t and double (absent is NULL; present counts as non-empty even when
// false or empty), int64_t and double (non-empty when not zero).
template <typename R>
class Fields {
 public:
  template <typename M>
  Fields& Add(Column column, M R::*member) {
    schema_.columns.push_back(std::move(column));
    bindings_.push_back(Binding{
        [member](const R& r) { return Get(r.*member); },
        [member](const R& r) { return NonEmpty(r.*member); },
        [member](R& r, const Value& v) { Set(r.*member, v); },
    });
    return *this;
  }

  // Declares an index over several columns (created with the table, added by UpdateTable).
  Fields& AddIndex(Index index) {
    schema_.indexes.push_back(std::move(index));
    return *this;
  }

  const Schema& schema() const { return schema_; }

  // Every column's value, NULL for an absent optional member.
  Row ToRow(const R& r) const {
    Row row;
    row.reserve(bindings_.size());
    for (const auto& b : bindings_) row.push_back(b.get(r));
    return row;
  }
  // Which columns hold a non-empty value (the columns an update by non-empty fields writes).
  std::vector<bool> NonEmptyMask(const R& r) const {
    std::vector<bool> mask;
    mask.reserve(bindings_.size());
    for (const auto& b : bindings_) mask.push_back(b.non_empty(r));
    return mask;
  }
  // Fills the members of the named columns; names that are no column of R are skipped.
  void FromRow(const std::vector<std::string>& names, const Row& row, R* r) const {
    FromRow(Columns(names), row, r);
  }
  // The column index of each result name (-1 for names that are no column of R), computed once
  // for all rows of a result.
  std::vector<int> Columns(const std::vector<std::string>& names) const {
    std::vector<int> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(schema_.Find(n));
    return out;
  }
  void FromRow(const std::vector<int>& columns, const Row& row, R* r) const {
    for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
      if (columns[i] >= 0) bindings_[columns[i]].set(*r, row[i]);
    }
  }

 private:
  struct Binding {
    std::function<Value(const R&)> get;
    std::function<bool(const R&)> non_empty;
    std::function<void(R&, const Value&)> set;
  };

  static Value Get(const std::string& m) { return Value(m); }
  static Value Get(int64_t m) { return Value(m); }
  static Value Get(double m) { return Value(m); }
  template <typename T>
  static Value Get(const std::optional<T>& m) {
    return m ? Value(*m) : Value();
  }

  static bool NonEmpty(const std::string& m) { return !m.empty(); }
  static bool NonEmpty(int64_t m) { return m != 0; }
  static bool NonEmpty(double m) { return m != 0; }
  template <typename T>
  static bool NonEmpty(const std::optional<T>& m) {
    return m.has_value();
  }

  static void Set(std::string& m, const Value& v) { m = ValueToText(v).value_or(""); }
  static void Set(int64_t& m, const Value& v) { m = ValueToInt(v).value_or(0); }
  static void Set(double& m, const Value& v) { m = ValueToDouble(v).value_or(0); }
  static void Set(std::optional<std::string>& m, const Value& v) { m = ValueToText(v); }
  static void Set(std::optional<bool>& m, const Value& v) { m = ValueToBool(v); }
  static void Set(std::optional<util::SystemTime>& m, const Value& v) { m = ValueToTime(v); }
  static void Set(std::optional<int64_t>& m, const Value& v) { m = ValueToInt(v); }
  static void Set(std::optional<double>& m, const Value& v) { m = ValueToDouble(v); }

  Schema schema_;
  std::vector<Binding> bindings_;
};

// A stored record type: `static std::string_view TableName()` and
// `static const store::Fields<R>& StoreFields()`.
template <typename R>
concept Record = requires {
  { R::TableName() } -> std::convertible_to<std::string_view>;
  { R::StoreFields() } -> std::same_as<const Fields<R>&>;
};

}  // namespace store
