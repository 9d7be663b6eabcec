// The REST conventions the four record collections share, against the real service on each
// database dialect: the `query` parameter and the `count` header, the InsertedID answer, the
// caller's token on instance creation, the status answers of the writes, and a new project's
// tables made without error lines. Every answer is also checked against docs/openapi.yaml by the
// fixture.
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/records_rest.h"
#include "tests/service/auth/token_util.h"

namespace e2e::rest {
namespace {

class RecordsRestTest : public RecordsRestBase {};

TEST_P(RecordsRestTest, UndecodableQueryAnswersTheFamilysCode) {
  // Not JSON, and JSON that is no query document (a sort direction must be a number).
  for (const char* query : {"notjson", R"({"sort":{"time":"up"}})", R"([1,2])"}) {
    for (const auto& f : kFamilies) {
      SCOPED_TRACE(std::string(f.base) + " query=" + query);
      auto r = Call("GET", std::string(f.base) + QueryParam(query));
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json["code"], f.query_code);
      EXPECT_EQ(r.json["field"], "");
      // No message of its own: the decoding error's text is shown, and is the detail.
      EXPECT_NE(r.json["message"], "");
      EXPECT_EQ(r.json["message"], r.json["detail"]);
    }
  }
}

TEST_P(RecordsRestTest, AbsentOrEmptyQueryRunsAnEmptyDocumentAndSetsCount) {
  for (const auto& f : kFamilies) {
    (void)Create(f.base, NewRecord(f.base, Unique()));
    for (const std::string& path : {std::string(f.base), std::string(f.base) + "?query="}) {
      SCOPED_TRACE(path);
      auto r = Call("GET", path);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.Header("count"), "0");  // no withCount: the count is not computed
      ASSERT_TRUE(r.json.is_array());
      EXPECT_FALSE(r.json.empty());
    }
  }
}

// `count` carries the total of the filter with withCount (whatever the page) and withoutBody
// (no rows), and 0 otherwise.
TEST_P(RecordsRestTest, CountHeaderFollowsTheQueryDocument) {
  struct Counted {
    const char* base;
    std::function<Json(const std::string& marker)> record;
    std::function<Json(const std::string& marker)> filter;
  };
  const Counted counted[] = {
      {"/driver/instructLog",
       [](const std::string& m) { return NewRecord("/driver/instructLog", m); },
       [](const std::string& m) {
         return Json{{"serialNo", "sn-" + m}};
       }},
      {"/driver/event",
       [](const std::string& m) {
         Json e = NewRecord("/driver/event", m);
         e["event"] = "ev-" + m;
         return e;
       },
       [](const std::string& m) {
         return Json{{"event", "ev-" + m}};
       }},
  };
  for (const auto& c : counted) {
    SCOPED_TRACE(c.base);
    std::string marker = Unique();
    for (int i = 0; i < 3; ++i) (void)Create(c.base, c.record(marker));
    struct Want {
      Json doc;
      std::string count;
      size_t rows;
    };
    const Want wants[] = {
        {{{"filter", c.filter(marker)}, {"withCount", true}, {"skip", 0}, {"limit", 2}}, "3", 2},
        {{{"filter", c.filter(marker)}, {"withoutBody", true}}, "3", 0},
        {{{"filter", c.filter(marker)}}, "0", 3},
        {{{"filter", c.filter("nothing-" + marker)}, {"withCount", true}}, "0", 0},
    };
    for (const auto& w : wants) {
      auto r = Call("GET", std::string(c.base) + QueryParam(w.doc.dump()));
      ASSERT_EQ(r.status, 200) << w.doc << " " << r.body;
      EXPECT_EQ(r.Header("count"), w.count) << w.doc;
      EXPECT_EQ(r.json.size(), w.rows) << w.doc;
    }
  }
}

// Create answers the id the record was stored under: a new 24-digit object id when the body
// has none, the body's own otherwise; the record is then readable under it.
TEST_P(RecordsRestTest, CreateAnswersTheStoredId) {
  const std::regex object_id("[0-9a-f]{24}");
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.base);
    std::string made = Create(f.base, NewRecord(f.base, Unique()));
    EXPECT_TRUE(std::regex_match(made, object_id)) << made;
    auto got = Call("GET", std::string(f.base) + "/" + made);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["id"], made);

    std::string own = "own" + Unique();
    own.erase(std::remove(own.begin(), own.end(), '-'), own.end());
    Json body = NewRecord(f.base, Unique());
    body["id"] = own;
    EXPECT_EQ(Create(f.base, body), own);
    got = Call("GET", std::string(f.base) + "/" + own);
    EXPECT_EQ(got.json["id"], own) << got.body;
  }
}

// Instance creation names its caller from the token: without a valid one it is refused with the
// verifier's error and nothing is stored; with one, the caller is the instance's user.
TEST_P(RecordsRestTest, InstanceCreateNeedsTheCallersToken) {
  std::string foreign = authtest::MakeToken(authtest::Header("HS256"),
                                            authtest::Claims("project", Project(), kUserId),
                                            EVP_sha256(), "another-key");
  struct Refused {
    std::map<std::string, std::string> headers;
    int64_t code;
  };
  const Refused refused[] = {
      {{{"Authorization", ""}}, 100010002},                   // no token at all
      {{{"Authorization", Token()}}, 100010002},              // no "Bearer " prefix: no token
      {{{"Authorization", "Bearer " + foreign}}, 100010001},  // signed with another key
  };
  for (const auto& r : refused) {
    std::string name = "refused-" + Unique();
    Json body = NewRecord("/driver/driverInstance", "x");
    body["name"] = name;
    auto res = Call("POST", "/driver/driverInstance", body, r.headers);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.json["code"], r.code) << res.body;
    Json q = {{"filter", {{"name", name}}}, {"withoutBody", true}};
    auto left = Call("GET", "/driver/driverInstance" + QueryParam(q.dump()));
    EXPECT_EQ(left.Header("count"), "0") << "refused instance " << name << " was stored";
  }

  // The token also reaches the handler as the `token` query parameter.
  std::string id = "inst" + Unique();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  Json body = NewRecord("/driver/driverInstance", Unique());
  body["id"] = id;
  auto made = Call("POST", "/driver/driverInstance?token=" + Token(kOtherUserId), body,
                   {{"Authorization", ""}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto got = Call("GET", "/driver/driverInstance/" + id);
  EXPECT_EQ(got.json["user"]["id"], kOtherUserId) << got.body;
}

// PATCH writes the given fields, PUT every field, DELETE removes; each answers {"status":"OK"}.
TEST_P(RecordsRestTest, UpdateReplaceAndDeleteAnswerStatusOK) {
  std::string id = Create("/driver/instructLog", NewRecord("/driver/instructLog", Unique()));
  std::string one = "/driver/instructLog/" + id;
  const Json ok = {{"status", "OK"}};

  auto patched = Call("PATCH", one, {{"status", "failed"}});
  EXPECT_EQ(patched.json, ok) << patched.body;
  auto got = Call("GET", one);
  EXPECT_EQ(got.json["status"], "failed");
  EXPECT_EQ(got.json["desc"], "done");

  auto replaced = Call(
      "PUT", one,
      {{"type", "驱动"}, {"serialNo", "sn-r"}, {"status", "ok"}, {"time", "2024-05-02 09:00:00"}});
  EXPECT_EQ(replaced.json, ok) << replaced.body;
  got = Call("GET", one);
  EXPECT_EQ(got.json["serialNo"], "sn-r");
  EXPECT_FALSE(got.json.contains("desc")) << got.body;

  auto deleted = Call("DELETE", one);
  EXPECT_EQ(deleted.json, ok) << deleted.body;
  got = Call("GET", one);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json, Json::object());
}

// The suite's project is new: its database or schema and its tables are made on their first use
// (whichever test came first), which is the normal first start and is logged as information, not
// as an error.
TEST_P(RecordsRestTest, FirstUseOfAProjectMakesItsTablesWithoutErrors) {
  for (const auto& f : kFamilies) (void)Create(f.base, NewRecord(f.base, Unique()));
  const std::string out = ServiceOutput();
  EXPECT_THAT(out, ::testing::HasSubstr("数据表不存在，已创建: "));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR ") == std::string::npos) continue;
    for (const char* missing : {"no such table", "does not exist", "doesn't exist",
                                "Unknown database"}) {
      EXPECT_EQ(line.find(missing), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecordsRestTest, kAllDialects, DialectParamName);

}  // namespace
}  // namespace e2e::rest
