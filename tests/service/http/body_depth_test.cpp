// Request bodies nested past the JSON depth limit, through a real server: refused with the body
// decode answer before any handler copies or writes them, whatever the handler's target type,
// and the server goes on serving.
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "service/http/helpers.h"
#include "tests/service/http/server_fixture.h"

namespace {

using nlohmann::json;

struct Named {
  std::string name;
  json extra;
};
void from_json(const json& j, Named& n) {
  n.name = j.value("name", "");
  n.extra = j.value("extra", json());
}
void to_json(json& j, const Named& n) { j = json{{"name", n.name}, {"extra", n.extra}}; }

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects opened and never closed: refused for their depth before the end is reached.
std::string Unclosed(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"k":)";
  return out;
}

TEST(BodyDepthTest, BodiesNestedPastTheLimitAreBadRequests) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("POST", "/driver/any", [](http::Context& c) {
    json doc;
    if (auto st = http::ParseJSON(c, &doc); !st) return http::ResError(c, st.error());
    http::ResJSON(c, 200, doc);
  });
  engine->Handle("POST", "/driver/named", [](http::Context& c) {
    Named form;
    if (auto st = http::ParseJSON(c, &form); !st) return http::ResError(c, st.error());
    http::ResJSON(c, 200, form);
  });
  httptest::TestServer server(engine);

  const std::string refused = "解析请求参数发生错误 - JSON nesting deeper than 128 levels";
  struct Case {
    const char* route;
    std::string body;
  } cases[] = {
      {"/driver/any", Nested(100000)},
      {"/driver/any", Nested(129)},
      {"/driver/any", Unclosed(100000)},
      {"/driver/named", R"({"name":"n","extra":)" + Nested(100000) + "}"},
      {"/driver/named", R"({"name":"n","extra":)" + Nested(128) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 30));
    auto res = server.Do("POST", c.route, c.body);
    ASSERT_EQ(res.status, 400) << res.body.substr(0, 200);
    auto body = json::parse(res.body);
    EXPECT_EQ(body["code"], errors::kCodeRequestParse);
    EXPECT_EQ(body["message"], refused);
    EXPECT_EQ(body["detail"], "JSON nesting deeper than 128 levels");
  }

  // At the limit the body is read as usual, and the server still answers.
  auto at = server.Do("POST", "/driver/any", Nested(128));
  ASSERT_EQ(at.status, 200);
  EXPECT_EQ(json::parse(at.body), json::parse(Nested(128)));
  auto named = server.Do("POST", "/driver/named", R"({"name":"n","extra":)" + Nested(127) + "}");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(json::parse(named.body)["name"], "n");
}

}  // namespace
