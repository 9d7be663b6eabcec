// Statements with bound storage, row reading, and the per-connection statement cache.
#include "service/store/statement.h"

#include <cmath>
#include <ctime>

namespace store {
namespace {

// Whole numbers bind as integers, so that "5" and not "5.000000" meets a text column. The range
// is checked before any conversion: a double outside the integer range (1e300, infinities, NaN)
// has no integer value and binds as a double.
bool IsWholeNumber(double d) { return d > -9e15 && d < 9e15 && d == std::trunc(d); }

char KindOf(const Value& v) {
  if (v.IsBool() || v.IsInt()) return 'i';
  if (v.IsDouble()) return IsWholeNumber(v.AsDouble()) ? 'i' : 'd';
  return 's';
}

Value CellValue(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return Value();
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return Value(r.get<std::string>(i));
    case soci::dt_double:
      return Value(r.get<double>(i));
    case soci::dt_integer:
      return Value(static_cast<int64_t>(r.get<int>(i)));
    case soci::dt_long_long:
      return Value(static_cast<int64_t>(r.get<long long>(i)));
    case soci::dt_unsigned_long_long:
      return Value(static_cast<int64_t>(r.get<unsigned long long>(i)));
    case soci::dt_date: {
      // Times are stored as local wall-clock times.
      std::tm tm = r.get<std::tm>(i);
      tm.tm_isdst = -1;
      return Value(util::FromLocalFields(tm));
    }
    default:
      return Value();
  }
}

}  // namespace

std::string Statement::Kinds(const Sql& sql) {
  std::string kinds;
  kinds.reserve(sql.args.size());
  for (const auto& v : sql.args) kinds += KindOf(v);
  return kinds;
}

Statement::Statement(soci::session& session, const Sql& sql, bool fetch, bool repeatable)
    : st_(session), bound_(sql.args.size()), kinds_(Kinds(sql)), fetch_(fetch) {
  if (fetch_) st_.exchange(soci::into(row_));
  for (size_t i = 0; i < bound_.size(); ++i) {
    Bound& b = bound_[i];
    switch (kinds_[i]) {
      case 'i':
        st_.exchange(soci::use(b.i, b.ind));
        break;
      case 'd':
        st_.exchange(soci::use(b.f, b.ind));
        break;
      default:
        st_.exchange(soci::use(b.s, b.ind));
        break;
    }
  }
  st_.alloc();
  st_.prepare(sql.text,
              repeatable ? soci::details::st_repeatable_query : soci::details::st_one_time_query);
  st_.define_and_bind();
}

int64_t Statement::Run(const Sql& sql, Rows* rows) {
  for (size_t i = 0; i < bound_.size(); ++i) {
    const Value& v = sql.args[i];
    Bound& b = bound_[i];
    b.ind = v.IsNull() || v.IsList() || v.IsObject() ? soci::i_null : soci::i_ok;
    if (b.ind == soci::i_null) continue;
    if (v.IsBool()) {
      b.i = v.AsBool() ? 1 : 0;
    } else if (v.IsInt()) {
      b.i = v.AsInt();
    } else if (v.IsDouble()) {
      // The kind was fixed from the same arguments: 'i' only for whole numbers in range.
      b.f = v.AsDouble();
      b.i = IsWholeNumber(b.f) ? static_cast<long long>(b.f) : 0;
    } else {
      // Texts as they are; times as local "YYYY-MM-DD hh:mm:ss", the form every dialect stores.
      b.s = v.IsTime() ? util::FormatDateTime(v.AsTime()) : v.AsString();
    }
  }
  bool got = st_.execute(true);
  if (!fetch_) return st_.get_affected_rows();
  if (got) {
    rows->names.clear();
    for (size_t i = 0; i < row_.size(); ++i)
      rows->names.push_back(row_.get_properties(i).get_name());
  }
  for (; got; got = st_.fetch()) {
    Row r;
    r.reserve(row_.size());
    for (size_t i = 0; i < row_.size(); ++i) r.push_back(CellValue(row_, i));
    rows->rows.push_back(std::move(r));
  }
  return static_cast<int64_t>(rows->rows.size());
}

std::string StatementCache::Key(const Sql& sql, bool fetch) {
  return Statement::Kinds(sql) + (fetch ? "R\n" : "W\n") + sql.text;
}

Statement& StatementCache::Get(soci::session& session, const Sql& sql, bool fetch) {
  std::string key = Key(sql, fetch);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second.position);
    return *it->second.statement;
  }
  auto statement = std::make_unique<Statement>(session, sql, fetch, true);
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  auto& entry = entries_[key];
  entry.statement = std::move(statement);
  entry.position = order_.begin();
  return *entry.statement;
}

void StatementCache::Drop(const Sql& sql, bool fetch) {
  auto it = entries_.find(Key(sql, fetch));
  if (it == entries_.end()) return;
  order_.erase(it->second.position);
  entries_.erase(it);
}

}  // namespace store
