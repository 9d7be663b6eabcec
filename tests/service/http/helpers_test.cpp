// The request and answer helpers through real requests: project and token reading, JSON bodies
// with their rewriting, success and error answers with localisation and logging, trace ids.
#include "service/http/helpers.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/http/middleware/middleware.h"
#include "service/http/schema.h"
#include "service/http/trace_id.h"
#include "tests/service/http/server_fixture.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Form {
  std::string name;
  std::vector<std::string> tags;
};
// The name is required: at() throws when it is missing and get() throws when it is not a string,
// which ParseJSON turns into an error. Missing tags simply read as an empty list.
void from_json(const json& j, Form& f) {
  f.name = j.at("name").get<std::string>();
  f.tags = j.value("tags", std::vector<std::string>{});
}
void to_json(json& j, const Form& f) { j = json{{"name", f.name}, {"tags", f.tags}}; }

TEST(HelpersTest, ProjectAndTokenOfARequest) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("GET", "/driver/who", [](http::Context& c) {
    http::ResJSON(c, 200,
                  json{{"project", http::GetProjectID(c)},
                       {"name", http::GetProjectName(c)},
                       {"token", http::GetToken(c)}});
  });
  httptest::TestServer server(engine);
  // Each case gives the request and the project and token expected from it. The header wins over
  // the query parameter for both, and the project falls back to "default" while the token falls
  // back to "".
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    const char* project;
    const char* token;
  } cases[] = {
      {"nothing", "/driver/who", {}, "default", ""},
      {"header project", "/driver/who?x-request-project=q", {{"x-request-project", "p"}}, "p", ""},
      {"query project", "/driver/who?x-request-project=q", {}, "q", ""},
      {"bearer header", "/driver/who?token=t2", {{"Authorization", "Bearer t1"}}, "default", "t1"},
      // A header without the prefix yields no token, even with the query parameter set.
      {"header without prefix", "/driver/who?token=t2", {{"Authorization", "t1"}}, "default", ""},
      {"query token", "/driver/who?token=t2", {}, "default", "t2"},
      {"query token with prefix", "/driver/who?token=Bearer%20t3", {}, "default", "t3"},
      {"bare prefix", "/driver/who", {{"Authorization", "Bearer "}}, "default", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = json::parse(server.Do("GET", c.target, "", c.headers).body);
    EXPECT_EQ(body["project"], c.project);
    // The project name is expected to equal the project id in each case, so one column serves both
    // checks.
    EXPECT_EQ(body["name"], c.project);
    EXPECT_EQ(body["token"], c.token);
  }
}

// Bodies: a quote reaches the handler as "u+0027", and the answer turns it back; GET answers show
// the project name for the marker, other methods keep the marker.
TEST(HelpersTest, JSONBodiesAndAnswersAreRewritten) {
  auto engine = std::make_shared<http::Engine>();
  // The handler itself reports whether it saw the escape, because the client cannot tell: ResJSON
  // turns "u+0027" back into a quote in every string it writes, including "seen".
  auto handler = [](http::Context& c) {
    Form form;
    if (auto st = http::ParseJSON(c, &form); !st) return http::ResError(c, st.error());
    http::ResJSON(c, 200,
                  json{{"seen", form.name},
                       {"tags", form.tags},
                       {"escaped", form.name.find("u+0027") != std::string::npos},
                       {"marker", "__project_id__"}});
  };
  engine->Handle("POST", "/driver/form", handler);
  engine->Handle("GET", "/driver/form", handler);
  engine->Handle("GET", "/driver/stored", [](http::Context& c) {
    // The escape is put into the value directly, as if read from storage, to show that the answer
    // restores quotes that did not come from this request's body.
    http::ResJSON(c, 200, json{{"v", "it" + std::string(http::kQuoteEscape) + "s <b>"}});
  });
  httptest::TestServer server(engine);

  // The double quote in the project name is deliberate: inserted raw for the marker, it would end
  // the JSON string early and the parse below would throw.
  std::map<std::string, std::string> project{{"x-request-project", "p\"1"}};
  auto posted = server.Do("POST", "/driver/form", R"({"name":"O'Neil","tags":["a'b"]})", project);
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto body = json::parse(posted.body);
  // The handler saw the escape; the answer writes quotes again.
  EXPECT_EQ(body["escaped"], true);
  EXPECT_EQ(body["seen"], "O'Neil");
  EXPECT_EQ(body["tags"], json::array({"a'b"}));
  EXPECT_EQ(body["marker"], "__project_id__");

  auto got = server.Do("GET", "/driver/form", R"({"name":"x"})", project);
  // The project name is put in as JSON string content: a quote in it cannot break the body.
  EXPECT_EQ(json::parse(got.body)["marker"], "p\"1");

  auto stored = server.Do("GET", "/driver/stored");
  EXPECT_EQ(stored.body, R"({"v":"it's \u003cb\u003e"})");
}

TEST(HelpersTest, ParseJSONFailuresAreBadRequests) {
  auto engine = std::make_shared<http::Engine>();
  engine->Handle("POST", "/driver/form", [](http::Context& c) {
    Form form;
    if (auto st = http::ParseJSON(c, &form); !st) return http::ResError(c, st.error());
    http::ResJSON(c, 200, form.name);
  });
  httptest::TestServer server(engine);
  // Four ways to fail: text that is not JSON, an empty body, a missing name and a name of the
  // wrong type. The first two fail in parsing, the last two in from_json, and all of them must
  // give the same kind of answer.
  for (const char* bad : {"not json", "", R"({"tags":[]})", R"({"name":1})"}) {
    SCOPED_TRACE(bad);
    auto res = server.Do("POST", "/driver/form", bad);
    EXPECT_EQ(res.status, 400);
    auto body = json::parse(res.body);
    EXPECT_EQ(body["code"], errors::kCodeRequestParse);
    // Only the prefix is fixed; what follows is the cause, which differs from case to case.
    EXPECT_THAT(body["message"].get<std::string>(), StartsWith("解析请求参数发生错误 - "));
    EXPECT_EQ(body["field"], "");
    EXPECT_FALSE(body["detail"].get<std::string>().empty());
  }
}

// A server with the localisation middleware over a catalogue with en and zh texts.
class ResErrorTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has its own server. The catalogue files must be complete before
  // I18nLocalize loads them. They differ on purpose: only en has a text for 500 and only zh has
  // one for 130010040, which lets the cases tell a translation from a fallback.
  void SetUp() override {
    std::filesystem::path dir = testsupport::TempDir();
    std::ofstream(dir / "en.yaml") << "130030013: name is empty\n500: server fault\n";
    std::ofstream(dir / "zh.yaml") << "130030013: 名称为空\n130010040: \"设备 {{.id}} 不存在\"\n";
    auto localize = httpmw::I18nLocalize(dir.string());
    ASSERT_TRUE(localize) << localize.error().Text();
    auto engine = std::make_shared<http::Engine>();
    engine->Use(*localize);
    engine->Handle("GET", "/driver/fail", [this](http::Context& c) {
      // Runs on a server thread and reads what Fail stored. An empty status_ leaves the HTTP
      // status to the error, a set one overrides it.
      std::lock_guard lock(mu_);
      http::ResError(c, err_, status_);
    });
    server_ = std::make_unique<httptest::TestServer>(engine);
  }

  testsupport::HttpResponse Fail(errors::Error err, std::optional<int> status = std::nullopt,
                                 const std::string& query = "",
                                 std::map<std::string, std::string> headers = {}) {
    {
      // The lock ends with this block, before the request is sent. The handler takes the same
      // mutex on another thread while Do waits for its answer, so holding it any longer would
      // deadlock.
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      status_ = status;
    }
    return server_->Do("GET", "/driver/fail" + query, "", headers);
  }

  std::mutex mu_;  // guards err_ and status_
  errors::Error err_;
  std::optional<int> status_;
  // Declared last so that it is destroyed first: its handler uses the mutex, the error and the
  // status above.
  std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(ResErrorTest, BodiesStatusesAndLanguages) {
  const auto field_error = errors::NewResponseWithField(400, "name", errors::kCodeInstanceNameEmpty,
                                                        json::object(), "驱动实例名称为空");
  const auto device =
      errors::NewResponsef(400, errors::kCodeDriverDeviceNotFound, json{{"id", "r1"}},
                           errors::kMsgDriverDeviceNotFound, "t1", "r1");
  // No message of its own and a code, 130010032, that neither catalogue knows, so the answer has
  // to take the wrapped error's text "boom".
  const auto wrapped = errors::WrapResponseWithField(errors::Error::New("boom"), 400, "",
                                                     errors::kCodeDriverInstructStore, nullptr, "");
  struct Case {
    const char* name;
    errors::Error err;
    std::optional<int> status;
    std::string query;
    std::map<std::string, std::string> headers;
    long http;
    // Compared as raw text because the key order is part of the answer. With a named field the
    // keys are sorted and the field's name is itself a key; without one the order is code,
    // message, field, detail.
    std::string body;
  } cases[] = {
      // A named field: keys in byte order, the field repeating the message.
      {"field zh",
       field_error,
       std::nullopt,
       "",
       {{"Accept-Language", "zh-CN"}},
       400,
       R"({"code":130030013,"detail":"驱动实例名称为空","message":"名称为空","name":"名称为空"})"},
      // Without a language Chinese (the default) serves, although en.yaml sorts first.
      {"field default language",
       field_error,
       std::nullopt,
       "",
       {},
       400,
       R"({"code":130030013,"detail":"驱动实例名称为空","message":"名称为空","name":"名称为空"})"},
      {"field en by lang",
       field_error,
       std::nullopt,
       "?lang=en",
       {{"Accept-Language", "zh"}},
       400,
       R"({"code":130030013,"detail":"驱动实例名称为空","message":"name is empty","name":"name is empty"})"},
      {"field en by header",
       field_error,
       std::nullopt,
       "",
       {{"Accept-Language", "en-US,zh;q=0.5"}},
       400,
       R"({"code":130030013,"detail":"驱动实例名称为空","message":"name is empty","name":"name is empty"})"},
      // The catalogue text filled with the error's data.
      {"template",
       device,
       std::nullopt,
       "?lang=zh",
       {},
       400,
       R"({"code":130010040,"message":"设备 r1 不存在","field":"","detail":"未查询到 t1 设备 r1 记录"})"},
      // English has no text for it: the default language's.
      {"fallback to zh",
       device,
       std::nullopt,
       "?lang=en",
       {},
       400,
       R"({"code":130010040,"message":"设备 r1 不存在","field":"","detail":"未查询到 t1 设备 r1 记录"})"},
      {"wrapped text",
       wrapped,
       std::nullopt,
       "",
       {},
       400,
       R"({"code":130010032,"message":"boom","field":"","detail":"boom"})"},
      {"plain error",
       errors::Error::New("参数错误"),
       std::nullopt,
       "",
       {},
       400,
       R"({"code":400,"message":"参数错误","field":"","detail":"参数错误"})"},
      {"no error",
       errors::Error(),
       std::nullopt,
       "?lang=en",
       {},
       500,
       R"({"code":500,"message":"server fault","field":"","detail":"服务器发生错误"})"},
      {"status override",
       wrapped,
       503,
       "",
       {},
       503,
       R"({"code":130010032,"message":"boom","field":"","detail":"boom"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Fail(c.err, c.status, c.query, c.headers);
    EXPECT_EQ(res.status, c.http);
    EXPECT_EQ(res.body, c.body);
  }
  // The shared predefined error was answered as a copy: it is unchanged afterwards.
  EXPECT_EQ(Fail(errors::ErrBadRequest(), 418).status, 418);
  EXPECT_EQ(errors::ErrBadRequest().Response()->StatusCode, 400);
}

TEST_F(ResErrorTest, LogsClientAndServerFaults) {
  // Created before the first failing request so that it captures the log lines of all four calls.
  httptest::LogCapture logs;
  Fail(errors::WrapResponseWithField(errors::Error::New("db down"), 500, "", errors::kCodeDatabase,
                                     nullptr, ""));
  Fail(errors::New400Response(errors::kCodeInstanceEmpty, "数据为空"));
  Fail(errors::Error::New("plain"));
  // No wrapped error: nothing to log.
  errors::ResponseError bare;
  // Filled in by hand to get a response error that wraps nothing. It is the fourth call, yet only
  // three lines are expected.
  bare.Code = 401;
  bare.StatusCode = 401;
  bare.Message = "bare";
  Fail(errors::Error::FromResponse(bare));

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u) << logs.Text();
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "db down");
  // The default "" makes a missing stack fail this check instead of throwing. The 500 carries a
  // stack, the 400 below does not.
  EXPECT_THAT(lines[0].value("stack", ""), HasSubstr("db down"));
  EXPECT_EQ(lines[1]["msg"], "数据为空");
  EXPECT_FALSE(lines[1].contains("stack"));
  EXPECT_EQ(lines[2]["msg"], "plain");
}

TEST(TraceIDTest, FormatAndCounter) {
  // Group 1 is the process id, groups 2 to 7 are the date and time, group 8 is the optional
  // milliseconds and group 9 is the counter.
  std::regex form(
      R"(trace-id-(\d+)-(\d{4})\.(\d{2})\.(\d{2})\.(\d{2})\.(\d{2})\.(\d{2})(\.\d{1,3})?-(\d+))");
  std::set<std::string> seen;
  uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    std::string id = http::NewTraceID();
    std::smatch m;
    // Stops at the first mismatch, because the groups read below hold nothing useful without a
    // match. They also point into id, which therefore has to be a named variable that lives as
    // long as they do.
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    // Milliseconds never end in 0: trailing zeros are dropped.
    if (m[8].matched) {
      // For example 120 ms is written ".12" and 500 ms ".5".
      EXPECT_NE(m[8].str().back(), '0') << id;
    }
    uint64_t n = std::stoull(m[9].str());
    // The counter must grow strictly within the process; as last starts at 0, the first number
    // seen must be at least 1.
    EXPECT_GT(n, last);
    last = n;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SchemaTest, BodyTypesWriteEveryKeyInOrder) {
  // ordered_json keeps the keys in the order they were written. Plain json would sort them to
  // code, detail, field, message and so hide a changed order. A default object also shows that
  // empty values are written, not left out.
  EXPECT_EQ(nlohmann::ordered_json(http::ErrorItem{}).dump(),
            R"({"code":0,"message":"","field":"","detail":""})");
  EXPECT_EQ(nlohmann::ordered_json(http::StatusResult{}).dump(), R"({"status":"OK"})");
  EXPECT_EQ(nlohmann::ordered_json(http::IDResult{}).dump(), R"({"id":""})");
  EXPECT_EQ(nlohmann::ordered_json(http::InsertedIDResult{"x"}).dump(), R"({"InsertedID":"x"})");
}

}  // namespace
