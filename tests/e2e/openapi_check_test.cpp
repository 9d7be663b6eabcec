// The answer checker on its own: schema validation over a small document (each keyword of the
// subset, in a table), route matching, response look-up, and the service's real document.
#include "tests/e2e/openapi_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace openapi {
namespace {

using ::testing::HasSubstr;

// Item sets additionalProperties to false, so a key used in a table row has to be declared here,
// or the row gets "key not allowed here". `broken` names a schema that is absent, which the
// unresolved reference row relies on. The quotes around 'true' and '12' in `word` keep them text;
// without them the enum would hold a boolean and a number.
constexpr char kDoc[] = R"(
openapi: 3.0.3
paths:
  /items:
    get:
      responses:
        '200':
          description: list
          headers:
            count: {required: true, schema: {type: integer}}
          content:
            application/json:
              schema: {type: array, items: {$ref: '#/components/schemas/Item'}}
        '4XX': {$ref: '#/components/responses/Error'}
  /items/{id}:
    get:
      responses:
        '200': {description: one, content: {application/json: {schema: {$ref: '#/components/schemas/Item'}}}}
        '413': {description: large, content: {text/plain: {schema: {type: string}}}}
  /items/special:
    get:
      responses:
        '204': {description: nothing}
components:
  responses:
    Error:
      description: error
      content:
        application/json:
          schema:
            allOf:
              - $ref: '#/components/schemas/Problem'
              - {type: object, properties: {code: {type: integer, enum: [7, 9]}}}
  schemas:
    Problem:
      type: object
      required: [code]
      properties: {code: {type: integer}}
    Owner:
      type: object
      required: [id]
      properties: {id: {type: string}}
    Item:
      type: object
      required: [id]
      additionalProperties: false
      properties:
        id: {type: string}
        count: {type: integer}
        ratio: {type: number}
        on: {type: boolean}
        kind: {type: string, enum: [a, b]}
        word: {type: string, enum: ['true', '12']}
        owner: {type: object, nullable: true, allOf: [{$ref: '#/components/schemas/Owner'}]}
        plain: {$ref: '#/components/schemas/Owner'}
        tags: {type: array, items: {type: string}}
        data: {description: anything}
        one: {oneOf: [{type: string}, {type: integer}]}
        loose: {oneOf: [{type: number}, {type: integer}]}
        any: {anyOf: [{type: string}, {type: boolean}]}
        flags: {type: object, additionalProperties: {type: boolean}}
        pair: {type: object, minProperties: 2, maxProperties: 2}
        broken: {$ref: '#/components/schemas/Missing'}
)";

// gtest builds a new fixture object for each test, so each test parses its own document and none
// sees another's state.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = Document::Parse(kDoc);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use doc_ without
    // a null check.
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // Document has no default constructor, so the fixture holds it by pointer and fills it once
    // parsing has succeeded.
    doc_ = std::make_unique<Document>(*doc);
  }
  // The reference points into the document owned by doc_ and is valid only as long as that is.
  // root() is const, and the const operator[] inserts nothing and must not be given an absent key,
  // so these three names have to stay in kDoc.
  const Json& Item() const { return doc_->root()["components"]["schemas"]["Item"]; }
  std::unique_ptr<Document> doc_;
};

struct Case {
  const char* value;    // an Item as JSON
  const char* problem;  // a part of the first problem reported; "" when the value is valid
};

// The Item schema is applied directly, without a route or a response, so "$" in the expected texts
// is the item itself.
TEST_F(CheckerTest, ValidatesEachKeyword) {
  // A refused row should carry one fault, since only the first problem is compared. Two rows worth
  // tracing: `loose` with 1 passes both number and integer, so two schemas of oneOf match and the
  // value is refused; `pair` with one key is below minProperties 2, and with three keys above
  // maxProperties 2.
  const Case cases[] = {
      {R"({"id":"x"})", ""},
      {R"({"id":"x","count":3,"ratio":0.5,"on":false,"kind":"b","tags":["t"],"data":null})", ""},
      {R"({"id":"x","count":4.0,"ratio":2})", ""},  // integral numbers count as integers
      {R"({"id":"x","owner":null,"plain":{"id":"o"},"one":"s","any":true})", ""},
      {R"({"id":"x","owner":{"id":"o"},"one":5,"flags":{"a":true},"pair":{"a":1,"b":2}})", ""},
      {R"({"id":"x","word":"true"})", ""},  // a quoted YAML scalar stays text
      {R"({})", "$: required key \"id\" is missing"},
      {R"({"id":1})", "$.id: expected string, got integer"},
      {R"({"id":"x","count":1.5})", "$.count: expected integer, got number"},
      {R"({"id":"x","on":"yes"})", "$.on: expected boolean"},
      {R"({"id":"x","kind":"c"})", "$.kind: \"c\" is not one of"},
      {R"({"id":"x","word":true})", "$.word: expected string"},
      {R"({"id":"x","tags":["t",2]})", "$.tags[1]: expected string"},
      {R"({"id":"x","owner":{}})", "$.owner: required key \"id\" is missing"},
      {R"({"id":"x","plain":null})", "$.plain: expected object, got null"},
      {R"({"id":"x","extra":1})", "$.extra: key not allowed here"},
      {R"({"id":"x","one":true})", "$.one: matches none of oneOf"},
      {R"({"id":"x","loose":1})", "$.loose: matches 2 schemas of oneOf"},
      {R"({"id":"x","any":2})", "$.any: matches none of anyOf"},
      {R"({"id":"x","flags":{"a":"no"}})", "$.flags.a: expected boolean"},
      {R"({"id":"x","pair":{"a":1}})", "$.pair: 1 keys, fewer than minProperties 2"},
      {R"({"id":"x","pair":{"a":1,"b":2,"c":3}})", "$.pair: 3 keys, more than maxProperties 2"},
      {R"({"id":"x","broken":{}})", "$.broken: unresolved reference"},
      {R"([])", "$: expected object, got array"},
  };
  for (const auto& c : cases) {
    auto problems = doc_->Validate(Item(), Json::parse(c.value));
    // An empty expected text would be found in any problem, so valid rows need this branch, which
    // demands that nothing at all is reported.
    if (*c.problem == '\0') {
      EXPECT_THAT(problems, ::testing::IsEmpty()) << c.value;
    } else {
      // This has to be an ASSERT: calling front() on an empty vector is undefined, and the loop
      // must not get that far.
      ASSERT_FALSE(problems.empty()) << c.value;
      // The order of the problems matters here: within an object the missing required keys come
      // first, then the key counts, then the members one by one.
      EXPECT_THAT(problems.front(), HasSubstr(c.problem)) << c.value;
    }
  }
}

// For "/items/special" both "/items/{id}" and "/items/special" fit. The first has one literal
// segment and the second has two, so the second is expected whatever order the paths are visited
// in.
TEST_F(CheckerTest, MatchesRoutesLiteralSegmentsFirst) {
  using R = std::optional<std::string>;
  EXPECT_EQ(doc_->MatchRoute("GET", "/items"), R("/items"));
  // A query string after the path must not hinder the match, so a caller can pass the request
  // target as sent.
  EXPECT_EQ(doc_->MatchRoute("GET", "/items?query=%7B%7D"), R("/items"));
  // The method is given in lower case here and in upper case elsewhere; both have to find the same
  // operation.
  EXPECT_EQ(doc_->MatchRoute("get", "/items/abc"), R("/items/{id}"));
  EXPECT_EQ(doc_->MatchRoute("GET", "/items/special"), R("/items/special"));
  // The path is known but declares no POST, which counts as no match, just like an unknown path.
  EXPECT_EQ(doc_->MatchRoute("POST", "/items"), std::nullopt);
  // "{id}" stands for one segment only, so the three segments of this path fit no template.
  EXPECT_EQ(doc_->MatchRoute("GET", "/items/a/b"), std::nullopt);
  EXPECT_EQ(doc_->MatchRoute("GET", "/other"), std::nullopt);
}

TEST_F(CheckerTest, ChecksStatusHeadersContentTypeAndBody) {
  const std::map<std::string, std::string> json_type = {{"content-type", "application/json"}};
  // The 200 answer of /items requires the `count` header while its 4XX answer does not, so the
  // tests keep one header map for each.
  auto with_count = json_type;
  // Header values arrive as text, so "2" has to be accepted for a schema of type integer, and
  // "two" further down refused.
  with_count["count"] = "2";
  Json list = Json::parse(R"([{"id":"a"},{"id":"b"}])");
  Json error = {{"code", 7}};

  EXPECT_THAT(doc_->CheckResponse("GET", "/items", 200, &list, with_count), ::testing::IsEmpty());
  // A range answer (4XX) through a $ref to a response whose schema narrows the codes.
  EXPECT_THAT(doc_->CheckResponse("GET", "/items", 404, &error, json_type), ::testing::IsEmpty());
  // The null body is accepted because this answer declares text/plain only, and the charset
  // parameter must not stop the content type from matching.
  EXPECT_THAT(doc_->CheckResponse("GET", "/items/{id}", 413, nullptr,
                                  {{"content-type", "text/plain; charset=utf-8"}}),
              ::testing::IsEmpty());
  // The 204 answer declares no content, so neither a body nor a content type is asked for.
  EXPECT_THAT(doc_->CheckResponse("GET", "/items/special", 204, nullptr, {}), ::testing::IsEmpty());

  // The body pointers refer to local values of this test, which outlive the table.
  struct Bad {
    long status;
    const Json* body;
    std::map<std::string, std::string> headers;
    const char* problem;
  };
  // 8 is an integer, so it passes the Problem branch of allOf, and only the enum [7, 9] of the
  // second branch refuses it.
  Json wrong_code = {{"code", 8}};
  Json bad_item = Json::parse(R"([{"id":"a"},{"id":2}])");
  // Each row differs from an accepted answer above in one point, so the first problem can be tied
  // to that point. Status 500 is covered neither by '200' nor by the 4XX range, and the operation
  // has no default.
  const Bad bad[] = {
      {200, &list, json_type, "header count is missing"},
      {200, &list, {{"content-type", "application/json"}, {"count", "two"}}, "is not an integer"},
      {200, &bad_item, with_count, "$[1].id: expected string"},
      {200, nullptr, with_count, "the body is not JSON"},
      {200, &list, {{"count", "2"}, {"content-type", "text/html"}}, "'text/html' is not declared"},
      {404, &wrong_code, json_type, "$.code: 8 is not one of [7,9]"},
      {500, &error, json_type, "declares no answer for status 500"},
  };
  for (const auto& b : bad) {
    auto problems = doc_->CheckResponse("GET", "/items", b.status, b.body, b.headers);
    ASSERT_FALSE(problems.empty()) << b.problem;
    EXPECT_THAT(problems.front(), HasSubstr(b.problem));
  }
  // ElementsAre demands exactly one problem: for an undeclared operation the status, headers and
  // body must add no reports of their own.
  EXPECT_THAT(doc_->CheckResponse("PUT", "/items", 200, &list, with_count),
              ::testing::ElementsAre(HasSubstr("is not in the document")));
}

// The service's own document: it loads, its record routes are found, and an error body whose code
// the operation does not declare, or a record of the wrong shape, is reported.
TEST(ServiceDocumentTest, RecordRoutesAreCheckedForCodesAndShapes) {
  auto doc = Document::Load(testsupport::SourcePath("docs/openapi.yaml"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->MatchRoute("DELETE", "/driver/event/abc"),
            std::optional<std::string>("/driver/event/{id}"));
  EXPECT_EQ(doc->MatchRoute("GET", "/driver/driver/list"),
            std::optional<std::string>("/driver/driver/list"));
  const std::map<std::string, std::string> json_type = {{"content-type", "application/json"}};

  // The code is a number, and the two checks below differ in it alone, so the second failure can
  // only come from the code.
  Json query_error = {{"code", 130030006}, {"message", "m"}, {"field", ""}, {"detail", "d"}};
  EXPECT_THAT(doc->CheckResponse("GET", "/driver/driverInstance", 400, &query_error, json_type),
              ::testing::IsEmpty());
  query_error["code"] = 130040006;  // the instruct family's code on the instance route
  EXPECT_THAT(doc->CheckResponse("GET", "/driver/driverInstance", 400, &query_error, json_type),
              ::testing::Not(::testing::IsEmpty()));

  Json field_error = {{"code", 130030013}, {"detail", "d"}, {"message", "m"}, {"name", "m"}};
  EXPECT_THAT(doc->CheckResponse("POST", "/driver/driverInstance", 400, &field_error, json_type),
              ::testing::IsEmpty());
  // The answer was accepted just before, so the added key alone must cause the refusal: the
  // declared schema has to be closed to unknown keys.
  field_error["extra"] = "x";
  EXPECT_THAT(doc->CheckResponse("POST", "/driver/driverInstance", 400, &field_error, json_type),
              ::testing::Not(::testing::IsEmpty()));

  // Null for `table` and for the command's `params` must be accepted, so both have to be nullable
  // in the document.
  Json instruct = {
      {"id", "i1"}, {"table", nullptr}, {"command", {{"name", "start"}, {"params", nullptr}}}};
  EXPECT_THAT(doc->CheckResponse("GET", "/driver/instruct/{id}", 200, &instruct, json_type),
              ::testing::IsEmpty());
  // The brace list becomes the JSON array ["a"], hence the index 0 in the expected path.
  instruct["tableData"] = {"a"};  // records are objects
  EXPECT_THAT(doc->CheckResponse("GET", "/driver/instruct/{id}", 200, &instruct, json_type),
              ::testing::ElementsAre(HasSubstr("$.tableData[0]: expected object")));
}

}  // namespace
}  // namespace openapi
