// Request bodies the record collections refuse, against the real service on each database
// dialect: not JSON, wrong types, too deep, too large and failing validation, each answered with
// its code and leaving nothing written; the field-error body; single quotes in stored text.
// Every answer is also checked against docs/openapi.yaml by the fixture.
#include <algorithm>
#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/records_rest.h"

namespace e2e::rest {
namespace {

using ::testing::StartsWith;

class RecordsBodiesTest : public RecordsRestBase {};

struct BadBody {
  const char* base;
  std::string body;
  int64_t code;
};

// Bodies that cannot be read, for every family and every write: 400 with code 100020001 and the
// reading message; the collection is unchanged and an existing record keeps its values.
TEST_P(RecordsBodiesTest, UnreadableBodiesAreRefusedAndWriteNothing) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  std::vector<BadBody> bad;
  for (const auto& f : kFamilies) {
    for (std::string body : {std::string("{not json"), std::string(""), std::string("[1,2]"),
                             "{\"id\":\"x\",\"data\":" + deep + "}"}) {
      bad.push_back({f.base, body, 100020001});
    }
  }
  // A value of the wrong type, per family.
  bad.push_back({"/driver/driverInstance", R"({"name":5})", 100020001});
  bad.push_back({"/driver/driverInstance", R"({"disable":"yes"})", 100020001});
  bad.push_back({"/driver/instruct", R"({"tableData":"pump-1"})", 100020001});
  bad.push_back({"/driver/instruct", R"({"command":{"retry":"twice"}})", 100020001});
  bad.push_back({"/driver/instructLog", R"({"status":["ok"]})", 100020001});
  bad.push_back({"/driver/event", R"({"event":{"id":"e"}})", 100020001});

  std::map<std::string, std::string> existing;
  std::map<std::string, int64_t> before;
  for (const auto& f : kFamilies) {
    existing[f.base] = Create(f.base, NewRecord(f.base, Unique()));
    before[f.base] = Total(f.base);
  }
  for (const auto& b : bad) {
    std::string one = std::string(b.base) + "/" + existing[b.base];
    auto kept = Call("GET", one);
    for (const auto& [method, path] :
         {std::pair{"POST", std::string(b.base)}, std::pair{"PATCH", one}, std::pair{"PUT", one}}) {
      SCOPED_TRACE(std::string(method) + " " + path + " " + b.body.substr(0, 60));
      auto r = CallRaw(method, path, b.body);
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json["code"], b.code);
      EXPECT_THAT(r.json["message"].get<std::string>(), StartsWith("解析请求参数发生错误 - "));
    }
    EXPECT_EQ(Call("GET", one).json, kept.json) << one << " changed";
  }
  for (const auto& f : kFamilies) EXPECT_EQ(Total(f.base), before[f.base]) << f.base;
}

// A body above the server's limit is refused before any handler, and nothing is stored.
TEST_P(RecordsBodiesTest, OversizedBodyIsRefused) {
  int64_t before = Total("/driver/instructLog");
  Json line = NewRecord("/driver/instructLog", Unique());
  line["desc"] = std::string(kBodyLimit + 1024, 'x');
  auto r = Call("POST", "/driver/instructLog", line);
  if (r.status != 0) {  // the server may close the connection before the client sent it all
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  }
  EXPECT_EQ(Total("/driver/instructLog"), before);
}

// A failed validation answers the field-error body: exactly the keys code, detail, message and
// the field, in that byte order, the field's value equal to the message; nothing is stored.
TEST_P(RecordsBodiesTest, ValidationFailuresAnswerTheFieldErrorBody) {
  std::string taken = "taken-" + Unique();
  Json first = NewRecord("/driver/driverInstance", "x");
  first["name"] = taken;
  (void)Create("/driver/driverInstance", first);

  struct Invalid {
    const char* base;
    Json body;
    int64_t code;
    std::string field;
    std::string message;
  };
  Json instance = NewRecord("/driver/driverInstance", "y");
  const Invalid invalid[] = {
      {"/driver/driverInstance", With(instance, {{"runMode", "One"}}), 130030009, "runMode",
       "运行模式不是[One,Cluster,node]之一"},
      {"/driver/driverInstance", With(instance, {{"driverType", ""}}), 130030008, "driverType",
       "驱动类型不能为空"},
      {"/driver/driverInstance", With(instance, {{"name", taken}}), 130030016, "name",
       "驱动实例名称已被占用"},
      {"/driver/instruct",
       With(NewRecord("/driver/instruct", "z"), {{"tableData", {{{"name", "no id"}}}}}), 130040011,
       "tableData", "字段不存在或非字符串格式"},
      {"/driver/event", With(NewRecord("/driver/event", "z"), {{"tableData", {{"id", 7}}}}),
       130020011, "tableData", "参数中id不存在或非字符串格式"},
  };
  for (const auto& v : invalid) {
    SCOPED_TRACE(std::string(v.base) + " " + v.field);
    int64_t before = Total(v.base);
    auto r = Call("POST", v.base, v.body);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["code"], v.code);
    EXPECT_EQ(r.json["message"], v.message);
    EXPECT_EQ(r.json[v.field], v.message);
    std::vector<std::string> keys;
    for (const auto& [k, value] : r.json.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("code", "detail", "message", v.field));
    // Written in ascending byte order of the keys.
    std::vector<std::string> names = {"code", "detail", "message", v.field};
    std::sort(names.begin(), names.end());
    std::vector<size_t> at;
    for (const auto& k : names) at.push_back(r.body.find("\"" + k + "\":"));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.body;
    EXPECT_EQ(Total(v.base), before);
  }
}

// The message of an answer is in the request's language: `lang` first, then Accept-Language,
// Chinese when neither names English. The detail keeps the error's own (Chinese) text.
TEST_P(RecordsBodiesTest, MessagesFollowTheRequestLanguage) {
  const std::string chinese = "驱动类型不能为空";
  const std::string english = "The driver type must not be empty";
  struct Case {
    const char* what;
    std::string query;
    std::map<std::string, std::string> headers;
    std::string message;
  } cases[] = {
      {"no language", "", {}, chinese},
      {"lang=en", "?lang=en", {}, english},
      {"lang=zh", "?lang=zh", {{"Accept-Language", "en"}}, chinese},
      {"lang=en-US", "?lang=en-US", {}, english},
      {"lang=fr", "?lang=fr", {}, chinese},
      {"Accept-Language en", "", {{"Accept-Language", "en-GB,en;q=0.9"}}, english},
      {"Accept-Language zh first", "", {{"Accept-Language", "zh-CN,en;q=0.5"}}, chinese},
      {"Accept-Language fr", "", {{"Accept-Language", "fr-FR"}}, chinese},
      {"Accept-Language any", "", {{"Accept-Language", "*"}}, chinese},
  };
  Json body = With(NewRecord("/driver/driverInstance", "lang"), {{"driverType", ""}});
  int64_t before = Total("/driver/driverInstance");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call("POST", "/driver/driverInstance" + c.query, body, c.headers);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json["code"], 130030008);
    EXPECT_EQ(r.json["message"], c.message);
    EXPECT_EQ(r.json["driverType"], c.message);
    EXPECT_EQ(r.json["detail"], chinese);
  }
  // A message made from its cause: English gives the code's text, the cause stays the detail.
  auto zh = CallRaw("POST", "/driver/driverInstance", "{not json");
  auto en = CallRaw("POST", "/driver/driverInstance?lang=en", "{not json");
  ASSERT_EQ(en.status, 400) << en.body;
  EXPECT_THAT(zh.json["message"].get<std::string>(), StartsWith("解析请求参数发生错误 - "));
  EXPECT_EQ(en.json["message"], "The request parameters cannot be read");
  EXPECT_EQ(en.json["code"], 100020001);
  EXPECT_FALSE(zh.json["detail"].get<std::string>().empty());
  EXPECT_EQ(en.json["detail"], zh.json["detail"]);
  EXPECT_EQ(Total("/driver/driverInstance"), before);
}

// A single quote in a body is stored as "u+0027" and answered as a quote again.
TEST_P(RecordsBodiesTest, QuotesAreEscapedInStoreAndRestoredInAnswers) {
  std::string marker = Unique();
  Json line = NewRecord("/driver/instructLog", marker);
  line["desc"] = "it's the pump's";
  std::string id = Create("/driver/instructLog", line);
  auto got = Call("GET", "/driver/instructLog/" + id);
  EXPECT_EQ(got.json["desc"], "it's the pump's") << got.body;

  auto find = [&](const std::string& desc) {
    Json q = {{"filter", {{"serialNo", "sn-" + marker}, {"desc", desc}}}, {"withCount", true}};
    return Call("GET", "/driver/instructLog" + QueryParam(q.dump())).Header("count");
  };
  EXPECT_EQ(find("itu+0027s the pumpu+0027s"), "1");
  EXPECT_EQ(find("it's the pump's"), "0");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecordsBodiesTest, kAllDialects, DialectParamName);

}  // namespace
}  // namespace e2e::rest
