// Identifier rules and quoting, table placement, the classification of driver errors and the
// decoding of query documents.
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/store/conn.h"
#include "service/store/dialect.h"
#include "service/store/driver_error.h"
#include "service/store/query_option.h"

namespace store {
namespace {

// GetField gives back either the quoted name or an error, so comparing its result with a plain
// string also fails when the name is refused.
TEST(DialectTest, GetFieldQuotesAndEscapes) {
  EXPECT_EQ(GetField(Dialect::kMySQL, "name"), "`name`");
  // Both layers of double quotes come off before the name gets its backticks.
  EXPECT_EQ(GetField(Dialect::kMySQL, "\"\"name\"\""), "`name`");
  // A dialect's own quote character inside a name is doubled: a`b becomes `a``b` on MySQL, and a"b
  // becomes "a""b" on SQLite.
  EXPECT_EQ(GetField(Dialect::kMySQL, "a`b"), "`a``b`");
  EXPECT_EQ(GetField(Dialect::kPostgres, "name"), "\"name\"");
  EXPECT_EQ(GetField(Dialect::kSQLite, "a\"b"), "\"a\"\"b\"");
  // A name wrapped in quotes is unwrapped and quoted again, never used as written.
  EXPECT_EQ(GetField(Dialect::kPostgres, "\"a\" OR 1=1 --\""), "\"a\"\" OR 1=1 --\"");
  EXPECT_EQ(GetField(Dialect::kPostgres, "设备"), "\"设备\"");
  // These names give an error instead of an escaped form. The last one is not empty as written,
  // but nothing remains once its quotes are unwrapped. A colon is refused because statements mark
  // their bound values as :p1, :p2 and so on.
  for (const char* bad : {"", "a'b", "a:b", "a\nb", "\"\""}) {
    EXPECT_FALSE(GetField(Dialect::kPostgres, bad).has_value()) << bad;
  }
}

// The project becomes the database on MySQL and the schema on PostgreSQL, while on SQLite it is
// left out of the reference.
TEST(DialectTest, TablePlacement) {
  EXPECT_EQ(TableRef(Dialect::kMySQL, "p-1", "driver_instance"), "`p-1`.`driver_instance`");
  EXPECT_EQ(TableRef(Dialect::kPostgres, "p_1", "driver_instance"), "\"p_1\".\"driver_instance\"");
  EXPECT_EQ(TableRef(Dialect::kSQLite, "whatever", "driver_instance"), "\"driver_instance\"");
  // Project names are held to a stricter rule than columns: GetField escapes a quote character by
  // doubling it, but TableRef refuses the whole name.
  for (const char* bad : {"", "a.b", "a`b", "a\"b", "a b", "x;drop"}) {
    EXPECT_FALSE(TableRef(Dialect::kMySQL, bad, "t").has_value()) << bad;
    EXPECT_FALSE(TableRef(Dialect::kPostgres, bad, "t").has_value()) << bad;
  }
  // PostgreSQL keeps 63 bytes of an identifier and cuts off the rest, so two longer project names
  // could end up as one schema. A name of 64 is therefore an error.
  EXPECT_FALSE(TableRef(Dialect::kPostgres, std::string(64, 'a'), "t").has_value());
}

// Classification needs the dialect, the project and the driver's text together. The same kind of
// message can fall into different classes depending on which project it names.
TEST(DialectTest, ClassifiesDriverErrors) {
  struct Case {
    Dialect d;
    const char* text;
    ErrorClass want;
  } cases[] = {
      {Dialect::kPostgres, R"(ERROR: schema "p1" does not exist (SQLSTATE 3F000))",
       ErrorClass::kDBNotExist},
      {Dialect::kPostgres, R"(ERROR: schema "other" does not exist (SQLSTATE 3F000))",
       ErrorClass::kOther},
      {Dialect::kPostgres, R"(ERROR: relation "p1.t" does not exist (SQLSTATE 42P01))",
       ErrorClass::kTableNotExist},
      {Dialect::kPostgres, R"(ERROR: column "x" of relation "t" does not exist (SQLSTATE 42703))",
       ErrorClass::kUnknownColumn},
      {Dialect::kPostgres, "ERROR: cached plan must not change result type (SQLSTATE 0A000)",
       ErrorClass::kCachePlan},
      {Dialect::kPostgres, "ERROR: syntax error (SQLSTATE 42601)", ErrorClass::kOther},
      {Dialect::kMySQL, "Error 1049: Unknown database 'p1'", ErrorClass::kDBNotExist},
      {Dialect::kMySQL, "Error 1049: Unknown database 'p2'", ErrorClass::kOther},
      {Dialect::kMySQL, "Error 1146: Table 'p1.t' doesn't exist", ErrorClass::kTableNotExist},
      {Dialect::kMySQL, "Error 1054: Unknown column 'x' in 'field list'",
       ErrorClass::kUnknownColumn},
      {Dialect::kMySQL, "Error 1062: Duplicate entry 'a' for key 'PRIMARY'", ErrorClass::kOther},
      {Dialect::kSQLite, "no such table: t", ErrorClass::kTableNotExist},
      {Dialect::kSQLite, "no such column: x", ErrorClass::kUnknownColumn},
      {Dialect::kSQLite, "table t has no column named x", ErrorClass::kUnknownColumn},
      {Dialect::kSQLite, "UNIQUE constraint failed: t.id", ErrorClass::kOther},
  };
  for (const auto& c : cases) {
    // Classification reads the driver text through the database code's wrapping.
    errors::Error wrapped = DatabaseError(c.text);
    // The project asked about is p1 throughout. A missing schema or database counts as kDBNotExist
    // only when the message names p1; the rows naming "other" and 'p2' come out as kOther.
    EXPECT_EQ(Classify(c.d, "p1", wrapped), c.want) << c.text;
  }
  // CheckErr also recognises a driver text that was not wrapped by DatabaseError. It replaces a
  // recognised error with the store's own one, and an unrecognised error keeps its text.
  errors::Error plain = errors::Error::New("Error 1146: Table 'p1.t' doesn't exist");
  EXPECT_EQ(CheckErr(Dialect::kMySQL, "p1", plain).Text(), "table not exist");
  EXPECT_EQ(CheckErr(Dialect::kMySQL, "p1", errors::Error::New("other")).Text(), "other");
  EXPECT_EQ(ErrDBNotExist().Text(), "db not exist");
  EXPECT_EQ(ErrUnknownColumn().Text(), "Unknown column");
  EXPECT_EQ(ErrCachePlan().Text(), "cached plan must not change result type");
  const errors::Error db = DatabaseError("x");  // Response() points into the error it is read from
  const auto* r = db.Response();
  ASSERT_NE(r, nullptr);
  // A database error carries this code together with status 400, the pair the integration tests
  // expect for a query the database rejects.
  EXPECT_EQ(r->Code, errors::kCodeDatabase);
  EXPECT_EQ(r->StatusCode, 400);
}

// Values are put in single quotes so that a space cannot end them early, and a quote inside a
// PostgreSQL value is written as \'.
TEST(DialectTest, ConnectionStringsQuoteValues) {
  Settings s;
  // The settings are filled by position, so reordering the members of the struct would silently
  // move these values into other keys.
  s.Postgres = {"db.local", 5433, "u", "pa'ss word", "main", "disable"};
  EXPECT_EQ(ConnectionString(Dialect::kPostgres, s),
            R"(host='db.local' port=5433 user='u' dbname='main' password='pa\'ss word' )"
            R"(sslmode='disable' connect_timeout=10 client_encoding=UTF8)");
  // The options text is translated, not copied: the first name of the charset list is kept, 30s
  // becomes read_timeout=30, and parseTime does not appear. The empty fifth value adds no key
  // either.
  s.MySQL = {"h", 3307, "u", "p", "", "charset=utf8mb4,utf8&parseTime=True&readTimeout=30s"};
  EXPECT_EQ(ConnectionString(Dialect::kMySQL, s),
            "host='h' port=3307 user='u' password='p' charset='utf8mb4' read_timeout=30 "
            "connect_timeout=10");
  // Both occurrences are masked, and the six asterisks do not follow the seven characters of the
  // secret, so its length is not shown.
  EXPECT_EQ(ScrubSecret("failed for secret1 and secret1", "secret1"),
            "failed for ****** and ******");
}

TEST(QueryOptionTest, DecodesTheDocument) {
  auto q = QueryOption::Parse(
      R"({"filter":{"a":1},"project":{"b":1},"sort":{"c":-1,"d":1.0},"skip":2,"limit":3,)"
      R"("withCount":true,"withoutBody":false,"groupBy":{"g":""},"groupFields":{},)"
      R"("distinct":{"x":1},"withTags":true})");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->filter.at("a"), Value(1.0));
  EXPECT_EQ(q->sort.at("c"), -1);
  // The document has 1.0 here. A direction may be written as a real number as long as it is whole;
  // 1.5 is among the refused documents below.
  EXPECT_EQ(q->sort.at("d"), 1);
  EXPECT_EQ(q->skip, 2);
  EXPECT_EQ(q->limit, 3);
  EXPECT_TRUE(q->withCount);
  EXPECT_EQ(q->ToJSON()["sort"], nlohmann::json::parse(R"({"c":-1,"d":1})"));
  // An empty document and a JSON null are both valid queries, while an empty array is not.
  EXPECT_TRUE(QueryOption::Parse("{}").has_value());
  EXPECT_TRUE(QueryOption::Parse("null").has_value());
  // A known key with the wrong kind of value fails the whole parse instead of being skipped, so a
  // caller never gets a query that lacks its filter, sort or limit without noticing.
  for (const char* bad :
       {R"({"sort":{"a":"1"}})", R"({"sort":{"a":1.5}})", R"({"skip":"1"})", R"({"limit":2.5})",
        R"({"filter":[1]})", R"({"withCount":1})", "[]", "{bad json"}) {
    EXPECT_FALSE(QueryOption::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace store
