// Composition of the store's statements: queries with projection, ordering and paging, inserts,
// updates and table definitions.
#include "service/store/plan.h"

#include <cstdint>

#include <fmt/format.h>

#include "service/store/filter.h"
#include "service/store/group.h"

namespace store {
namespace {

// Projection keys to select: typed records keep only their own columns; untyped rows and grouped
// queries take every key. All are quoted.
errors::Result<std::vector<std::string>> Projection(Dialect d, const Schema* schema,
                                                    const QueryOption& q, bool grouped) {
  std::vector<std::string> out;
  for (const auto& [key, value] : q.project) {
    if (key.empty()) continue;
    if (schema && !grouped && schema->Find(key) < 0) continue;
    auto c = GetField(d, key);
    if (!c) return errors::Fail(InvalidColumn());
    out.push_back(*c);
  }
  return out;
}

// Turns the sort entries into ORDER BY terms. The schema check is dropped for grouped queries
// because they may sort by an output name, such as an aggregate's alias, that the schema does not
// have.
errors::Result<std::vector<std::string>> Ordering(Dialect d, const Schema* schema,
                                                  const QueryOption& q, bool grouped) {
  std::vector<std::string> out;
  for (const auto& [key, dir] : q.sort) {
    // Only 1 and -1 give a direction; an entry with another number is ignored.
    if (dir != 1 && dir != -1) continue;
    if (schema && !grouped && schema->Find(key) < 0) continue;
    auto c = GetField(d, key);
    if (!c) return errors::Fail(InvalidColumn());
    out.push_back(*c + (dir == 1 ? " asc" : " desc"));
  }
  return out;
}

std::string Paging(const QueryOption& q) {
  // A skip takes effect only together with a limit, both zero or more: skip 20 with limit 10 gives
  // " LIMIT 10 OFFSET 20". If that pair is not complete, no paging is written at all, not even the
  // limit.
  if (q.skip) {
    if (q.limit && *q.skip >= 0 && *q.limit >= 0) {
      return fmt::format(" LIMIT {} OFFSET {}", *q.limit, *q.skip);
    }
    return "";
  }
  if (q.limit && *q.limit >= 0) return fmt::format(" LIMIT {}", *q.limit);
  return "";
}

// Used for column comments, which are placed in table definitions as literals and not as bound
// values. A quote inside the text is doubled: it's becomes 'it''s'.
std::string SqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Index names are derived from table and column names and may grow past what a database keeps
// (PostgreSQL cuts names at 63 bytes, MySQL refuses more than 64 characters). A longer name keeps
// its beginning (cut at a character boundary) and ends in a hash of the whole name, so that two
// long names sharing a beginning stay distinct.
constexpr size_t kMaxIndexName = 63;
// Unsigned arithmetic wraps at 32 bits, as the hash needs. The result becomes part of index names
// in the database, so changing it would give long names a new form and make IF NOT EXISTS miss the
// existing index.
uint32_t NameHash(std::string_view name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return hash;
}
std::string ShortIndexName(std::string name) {
  if (name.size() <= kMaxIndexName) return name;
  // Nine bytes are reserved for "_" and eight hex digits: 54 + 9 = 63. When the first byte to be
  // dropped continues a UTF-8 character, the loop below moves the cut back to that character's
  // start.
  size_t cut = kMaxIndexName - 9;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}_{:08x}", name.substr(0, cut), NameHash(name));
}
// The quoted, shortened name. Table and column names passed the identifier check, and so does
// what is made of them; a name declared with characters no identifier may hold is replaced by
// its hash.
std::string IndexName(Dialect d, const std::string& name) {
  auto quoted = QuoteIdent(d, ShortIndexName(name));
  // The fallback hashes the full declared name, not the shortened one, and consists only of
  // characters an identifier may hold.
  return quoted ? *quoted : *QuoteIdent(d, fmt::format("idx_{:08x}", NameHash(name)));
}

std::string SqlType(Dialect d, const Column& c) {
  switch (c.type) {
    case ColumnType::kBool:
      return "boolean";
    case ColumnType::kTime:
      return d == Dialect::kPostgres ? "timestamp" : "datetime";
    case ColumnType::kInt:
      return d == Dialect::kSQLite ? "integer" : "bigint";
    case ColumnType::kFloat:
      return d == Dialect::kPostgres ? "double precision"
             : d == Dialect::kMySQL  ? "double"
                                     : "real";
    case ColumnType::kText:
      break;
  }
  // A declared size wins over the rules below, whether or not the column is indexed.
  if (c.size > 0) return fmt::format("varchar({})", c.size);
  bool indexed = c.primary_key || c.unique || !c.index.empty();
  // MySQL cannot index a longtext column without a prefix length, so an indexed column gets a
  // bounded type. Columns used only in a composite index do not count as indexed here;
  // IndexColumns recognises them by the exact word "longtext", so the two must change together.
  if (d == Dialect::kMySQL) return indexed ? "varchar(191)" : "longtext";
  return "text";
}

}  // namespace

std::vector<std::string> ColumnList(Dialect d, const Schema& schema) {
  std::vector<std::string> out;
  out.reserve(schema.columns.size());
  // The quoting result is used without a check, here and in the other builders that take a Schema,
  // so schema column names must be valid identifiers.
  for (const auto& c : schema.columns) out.push_back(*QuoteIdent(d, c.name));
  return out;
}

errors::Result<std::string> WhereClause(Dialect d, const Value::Object& filter, Sql* sql) {
  auto where = TranslateFilter(d, filter, sql);
  if (!where) return where;
  // Carries its own leading space and keyword, so callers can append it directly; an empty filter
  // adds nothing.
  return where->empty() ? std::string() : " WHERE " + *where;
}

errors::Result<SelectPlan> BuildSelect(Dialect d, std::string_view table_ref, const Schema* schema,
                                       const QueryOption& q) {
  SelectPlan plan;
  const bool grouped = !q.groupBy.empty();
  // The filter's values are bound straight into plan.rows. Nothing else in this function binds, so
  // the arguments are exactly those of the WHERE clause.
  auto where = WhereClause(d, q.filter, &plan.rows);
  if (!where) return errors::Fail(where.error());
  auto groups = TranslateGroups(d, q.groupBy, q.groupFields);
  if (!groups) return errors::Fail(groups.error());
  auto projection = Projection(d, schema, q, grouped);
  if (!projection) return errors::Fail(projection.error());
  auto order = Ordering(d, schema, q, grouped);
  if (!order) return errors::Fail(order.error());

  std::vector<std::string> select =
      groups->aggregates.empty() ? std::move(*projection) : groups->aggregates;
  select.insert(select.end(), groups->columns.begin(), groups->columns.end());
  // A typed query without a projection names its columns in schema order. Untyped and grouped
  // queries are left with an empty list, which becomes "*".
  if (select.empty() && schema != nullptr && !grouped) select = ColumnList(d, *schema);
  plan.star = select.empty();
  // An explicit sort wins; date groups otherwise come out in ascending order.
  if (order->empty()) *order = groups->default_order;
  plan.aggregate_names = groups->aggregate_names;

  std::string from = " FROM " + std::string(table_ref) + *where;
  if (!groups->group_by.empty()) from += " GROUP BY " + Join(groups->group_by, ",");
  std::string list = select.empty() ? "*" : Join(select, ",");
  plan.rows.text = "SELECT " + list + from;
  if (!order->empty()) plan.rows.text += " ORDER BY " + Join(*order, ",");
  plan.rows.text += Paging(q);

  // The count repeats the same FROM and WHERE text, so it needs the same arguments. It leaves out
  // ordering and paging and so counts all matches, not just one page.
  plan.count.args = plan.rows.args;
  if (groups->group_by.empty()) {
    plan.count.text = "SELECT count(*)" + from;
  } else {
    // Counts groups instead of rows. The full select list is repeated because GROUP BY may refer
    // to an alias defined in it, and MySQL requires a name for the derived table.
    plan.count.text = "SELECT count(*) FROM (SELECT " + list + from + ") AS grouped_rows";
  }
  return plan;
}

// Writes every schema column, so `row` must hold a value for each, in schema order. Names and
// values grow in the same loop, which keeps them paired.
Sql InsertSql(Dialect d, std::string_view table_ref, const Schema& schema, const Row& row) {
  Sql sql;
  std::vector<std::string> names, values;
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    names.push_back(*QuoteIdent(d, schema.columns[i].name));
    values.push_back(sql.Bind(row[i]));
  }
  sql.text = "INSERT INTO " + std::string(table_ref) + " (" + Join(names, ",") + ") VALUES (" +
             Join(values, ",") + ")";
  return sql;
}

// Builds the statement up to SET; the caller adds the condition. An empty mask selects all
// columns, otherwise it needs one flag per schema column. Primary keys are left out in both cases.
// The values go into the caller's Sql in column order.
std::string UpdateSet(Dialect d, std::string_view table_ref, const Schema& schema, const Row& row,
                      const std::vector<bool>& mask, Sql* sql) {
  std::vector<std::string> sets;
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    // Skipped columns are not bound either, so the arguments keep matching the placeholders.
    if (schema.columns[i].primary_key || (!mask.empty() && !mask[i])) continue;
    sets.push_back(*QuoteIdent(d, schema.columns[i].name) + "=" + sql->Bind(row[i]));
  }
  // With nothing to set, no statement is produced and `sql` is untouched; callers have to handle
  // the empty text.
  if (sets.empty()) return "";
  return "UPDATE " + std::string(table_ref) + " SET " + Join(sets, ",");
}

// Gives the type, the null rule and any inline comment, without the column name. `adding` tells a
// column added to an existing table from one in a new table, which has no rows to fill and so
// needs no default.
std::string ColumnDefinition(Dialect d, const Column& c, bool adding) {
  std::string def = SqlType(d, c);
  if (!c.nullable) {
    // A required column added to a table that already has rows needs a value for them.
    if (adding && c.type == ColumnType::kTime) {
      // No sensible default time exists: the added column stays nullable.
    } else if (adding) {
      // Integer and float columns share the last case, 0.
      def += c.type == ColumnType::kText   ? " NOT NULL DEFAULT ''"
             : c.type == ColumnType::kBool ? " NOT NULL DEFAULT false"
                                           : " NOT NULL DEFAULT 0";
    } else {
      def += " NOT NULL";
    }
  }
  if (!c.comment.empty()) {
    // PostgreSQL has no inline column comment; CreateTableSql issues a separate COMMENT ON COLUMN
    // for it.
    if (d == Dialect::kMySQL) def += " COMMENT " + SqlLiteral(c.comment);
    if (d == Dialect::kSQLite) def += " /* " + c.comment + " */";
  }
  return def;
}

// Returns zero, one or two statements for a single column: one for uniqueness and one for its
// declared index. Both the project and table names must be valid, as the reference is used
// unchecked.
std::vector<std::string> IndexSql(Dialect d, std::string_view project, std::string_view table,
                                  const Column& c) {
  std::vector<std::string> out;
  std::string ref = *TableRef(d, project, table);
  std::string col = *QuoteIdent(d, c.name);
  // Index names share one namespace per schema (PostgreSQL) or database (SQLite), so they carry
  // the table's name there; MySQL keeps them per table, with the declared name.
  auto name = [&](std::string_view declared) {
    // For table "user" and index "idx_age" the name is "idx_age" on MySQL and "user_idx_age"
    // elsewhere, before any shortening.
    return IndexName(d, d == Dialect::kMySQL ? std::string(declared)
                                             : std::string(table) + "_" + std::string(declared));
  };
  std::string unique_name = IndexName(d, "uni_" + std::string(table) + "_" + c.name);
  // A primary key is already unique, so it gets no second index. MySQL has no IF NOT EXISTS for
  // CREATE INDEX, so running its statement again fails, while the other form can be repeated.
  if (c.unique && !c.primary_key) {
    out.push_back(d == Dialect::kMySQL
                      ? "CREATE UNIQUE INDEX " + unique_name + " ON " + ref + " (" + col + ")"
                      : "CREATE UNIQUE INDEX IF NOT EXISTS " + unique_name + " ON " + ref + " (" +
                            col + ")");
  }
  if (!c.index.empty()) {
    out.push_back(d == Dialect::kMySQL
                      ? "CREATE INDEX " + name(c.index) + " ON " + ref + " (" + col + ")"
                      : "CREATE INDEX IF NOT EXISTS " + name(c.index) + " ON " + ref + " (" + col +
                            ")");
  }
  return out;
}

// Returns the name unquoted but already shortened. Both the separate index statement and the MySQL
// table definition take it from here, so an index is named alike either way.
std::string CompositeIndexName(Dialect d, std::string_view table, const Index& index) {
  return ShortIndexName(d == Dialect::kMySQL ? index.name : std::string(table) + "_" + index.name);
}

namespace {

// The quoted columns of an index; MySQL indexes unbounded text by a prefix of it.
std::string IndexColumns(Dialect d, const Schema& schema, const Index& index) {
  std::vector<std::string> cols;
  for (const auto& name : index.columns) {
    std::string col = *QuoteIdent(d, name);
    // Find returns a negative number for a column the schema lacks; such a column is still listed,
    // without a prefix length.
    int i = schema.Find(name);
    if (d == Dialect::kMySQL && i >= 0 && SqlType(d, schema.columns[i]) == "longtext") {
      col += "(191)";
    }
    cols.push_back(col);
  }
  return Join(cols, ",");
}

}  // namespace

std::string CompositeIndexSql(Dialect d, std::string_view project, std::string_view table,
                              const Schema& schema, const Index& index) {
  // Unlike IndexName there is no hash fallback, so a composite index's declared name must itself
  // be a valid identifier.
  std::string name = *QuoteIdent(d, CompositeIndexName(d, table, index));
  std::string create = d == Dialect::kMySQL ? "CREATE INDEX " : "CREATE INDEX IF NOT EXISTS ";
  return create + name + " ON " + *TableRef(d, project, table) + " (" +
         IndexColumns(d, schema, index) + ")";
}

// Returns the CREATE TABLE first, followed by the indexes and comments that refer to the table, so
// the statements must run in order. On MySQL the list holds that single statement.
std::vector<std::string> CreateTableSql(Dialect d, std::string_view project, std::string_view table,
                                        const Schema& schema) {
  std::string ref = *TableRef(d, project, table);
  std::vector<std::string> defs, after;
  std::string key;
  for (const auto& c : schema.columns) {
    std::string col = *QuoteIdent(d, c.name);
    defs.push_back(col + " " + ColumnDefinition(d, c, false));
    // The key is kept as a single column, so a schema should mark only one as primary.
    if (c.primary_key) key = col;
    if (d == Dialect::kMySQL) {
      // MySQL defines indexes inside the table definition, so creation stays one statement.
      if (c.unique && !c.primary_key) {
        defs.push_back("UNIQUE KEY " + IndexName(d, "uni_" + std::string(table) + "_" + c.name) +
                       " (" + col + ")");
      }
      if (!c.index.empty()) defs.push_back("KEY " + IndexName(d, c.index) + " (" + col + ")");
    } else {
      auto idx = IndexSql(d, project, table, c);
      after.insert(after.end(), idx.begin(), idx.end());
    }
    if (d == Dialect::kPostgres && !c.comment.empty()) {
      after.push_back("COMMENT ON COLUMN " + ref + "." + col + " IS " + SqlLiteral(c.comment));
    }
  }
  for (const auto& index : schema.indexes) {
    if (d == Dialect::kMySQL) {
      defs.push_back("KEY " + *QuoteIdent(d, CompositeIndexName(d, table, index)) + " (" +
                     IndexColumns(d, schema, index) + ")");
    } else {
      after.push_back(CompositeIndexSql(d, project, table, schema, index));
    }
  }
  // Added after all columns and keys, once the loop has found the key column; a schema without one
  // gets no PRIMARY KEY clause.
  if (!key.empty()) defs.push_back("PRIMARY KEY (" + key + ")");
  // IF NOT EXISTS leaves an existing table as it is, so the definitions inside take effect only
  // when the table is new.
  std::string create = "CREATE TABLE IF NOT EXISTS " + ref + " (" + Join(defs, ",") + ")";
  if (d == Dialect::kMySQL) create += " DEFAULT CHARSET=utf8mb4";
  std::vector<std::string> out{create};
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

}  // namespace store
