// Outside JSON nested past the depth limit on the record routes of the running service: request
// bodies are refused with the body decode answer, query documents with the family's query code,
// and the service goes on answering.
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/json_text.h"
#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class RecordsDepthE2ETest : public RecordsFixture {};

TEST_P(RecordsDepthE2ETest, NestedBodiesAndQueriesAreRefused) {
  struct Family {
    const char* base;
    int64_t query_code;
  } families[] = {{"/driver/driverInstance", 130030006},
                  {"/driver/instruct", 130040006},
                  {"/driver/instructLog", 130050006},
                  {"/driver/event", 130020006}};
  const std::string refused = "JSON nesting deeper than 128 levels";
  for (const auto& f : families) {
    SCOPED_TRACE(f.base);
    // A body whose value nests 100000 deep: as the whole body and inside a field.
    for (const std::string& body :
         {Nested(100000), R"({"id":"deep","name":"n","extra":)" + Nested(100000) + "}"}) {
      auto made = CallRaw("POST", f.base, body);
      ASSERT_EQ(made.status, 400) << made.body.substr(0, 300);
      EXPECT_EQ(made.json.value("code", 0), 100020001) << made.body;
      EXPECT_EQ(made.json.value("message", ""), "解析请求参数发生错误 - " + refused);
      auto replaced = CallRaw("PUT", std::string(f.base) + "/deep", body);
      EXPECT_EQ(replaced.status, 400) << replaced.body.substr(0, 300);
      EXPECT_EQ(replaced.json.value("code", 0), 100020001) << replaced.body;
    }
    // The query parameter nests as deep as the request line allows, percent-encoded.
    auto listed = Call("GET", std::string(f.base) +
                                  "?query=" + Encoded(R"({"filter":{"id":)" + Nested(8000) + "}}"));
    ASSERT_EQ(listed.status, 400) << listed.body.substr(0, 300);
    EXPECT_EQ(listed.json.value("code", 0), f.query_code) << listed.body;

    // Nothing was stored, and ordinary requests are served.
    auto all = Call("GET", f.base);
    ASSERT_EQ(all.status, 200) << all.body;
    for (const auto& item : all.json) EXPECT_NE(item.value("id", ""), "deep");
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, RecordsDepthE2ETest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
