// Decoding settings trees into the App record: key matching, conversions, type failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/config/app.h"
#include "service/config/decode.h"

namespace config {
namespace {

// Decodes JSON texts into App records and compares the fields one by one. MustDecode starts from a
// default App, so a field the text does not mention keeps its default. It reports a failed decode
// with EXPECT and still returns the record, so the caller's own checks run as well. Tests that
// expect a failure, or that need fields filled beforehand, call Decode themselves.
App MustDecode(const char* json) {
  App app;
  auto st = Decode(Tree::parse(json), app);
  EXPECT_TRUE(st) << json << ": " << st.error().Text();
  return app;
}

// Lower, upper and mixed spellings are used at several depths, so the loose match has to hold
// inside nested sections too. The unknown key carries a nested value, which must be skipped whole
// without an error.
TEST(DecodeTest, KeysMatchFieldsWithoutCaseAndUnknownKeysAreIgnored) {
  App app = MustDecode(R"({
    "servername": "driver", "RUNMODE": "release", "Unknown": {"deep": [1]},
    "etcd": {"endpoints": ["a:1"], "DIALTIMEOUT": 5, "passWORD": "pw"},
    "database": {"mysql": {"PORT": 3306}, "sqlite3": {"path": "./var/x.db"}},
    "Captcha": {"Length": 4, "anything": ["goes"]}
  })");
  EXPECT_EQ(app.ServerName, "driver");
  EXPECT_EQ(app.RunMode, "release");
  EXPECT_EQ(app.Etcd.Endpoints, TextList{"a:1"});
  EXPECT_EQ(app.Etcd.DialTimeout, 5);
  EXPECT_EQ(app.Etcd.Password, "pw");
  EXPECT_EQ(app.Database.MySQL.Port, 3306);
  EXPECT_EQ(app.Database.Sqlite3.Path, "./var/x.db");
  // A section this service does not use is kept as it came.
  EXPECT_EQ(app.Captcha, Tree::parse(R"({"Length": 4, "anything": ["goes"]})"));
  // A raw section missing from the input stays null, which tells it apart from one given as an
  // empty map.
  EXPECT_TRUE(app.Casbin.is_null());
}

// Values of a neighbouring type are converted rather than refused. The forms that are too far off
// are in WrongTypesFailNamingTheField.
TEST(DecodeTest, TextsConvertToNumbersFlagsAndLists) {
  App app = MustDecode(R"({
    "Etcd": {"DialTimeout": "5", "Endpoints": "a:1,b:2"},
    "Log": {"Level": "-3", "RotationCount": "18446744073709551615", "MaxAge": "",
            "RotationTime": 7.0, "EnableHook": "T", "HookLevels": ""},
    "PrintConfig": "true", "Swagger": "0",
    "CORS": {"Enable": "", "AllowCredentials": "TRUE", "AllowOrigins": "a,,b",
             "AllowMethods": ["GET", 1, true, null], "AllowHeaders": 5},
    "Redis": {"Addrs": "127.0.0.1:6379", "PoolSize": "+10"},
    "Version": 1.5, "ServerName": 8, "RunMode": false,
    "Server": {"Metadata": {"zone": "a", "weight": 3}, "HTTP": {"Timeout": "60"}}
  })");
  EXPECT_EQ(app.Etcd.DialTimeout, 5);
  // A text given for a list is split at its commas.
  EXPECT_EQ(app.Etcd.Endpoints, (TextList{"a:1", "b:2"}));
  EXPECT_EQ(app.Log.Level, -3);
  // This is 2^64 - 1, the largest unsigned 64-bit value. Reading the text through a signed or
  // floating-point type would lose it.
  EXPECT_EQ(app.Log.RotationCount, 18446744073709551615ull);
  // An empty text is accepted for a number, a flag or a list, and the field ends as 0, false or an
  // empty list.
  EXPECT_EQ(app.Log.MaxAge, 0);
  // 7.0 passes because it has no fractional part; 1.5 for an integer field is an error.
  EXPECT_EQ(app.Log.RotationTime, 7);
  EXPECT_TRUE(app.Log.EnableHook);
  EXPECT_TRUE(app.Log.HookLevels.empty());
  EXPECT_TRUE(app.PrintConfig);
  EXPECT_FALSE(app.Swagger);
  EXPECT_FALSE(app.CORS.Enable);
  EXPECT_TRUE(app.CORS.AllowCredentials);
  // Empty parts between commas are kept, so "a,,b" gives three entries.
  EXPECT_EQ(app.CORS.AllowOrigins, (TextList{"a", "", "b"}));
  // List elements are converted one at a time. The null becomes an empty text instead of being
  // dropped, so later positions do not shift.
  EXPECT_EQ(app.CORS.AllowMethods, (TextList{"GET", "1", "true", ""}));
  // A single number stands for a list of one text.
  EXPECT_EQ(app.CORS.AllowHeaders, TextList{"5"});
  EXPECT_EQ(app.Redis.Addrs, TextList{"127.0.0.1:6379"});
  EXPECT_EQ(app.Redis.PoolSize, 10);
  EXPECT_EQ(app.Version, "1.5");
  EXPECT_EQ(app.ServerName, "8");
  EXPECT_EQ(app.RunMode, "false");
  // Map values are turned into texts as well, so the number 3 is stored as "3".
  EXPECT_EQ(app.Server.Metadata, (TextMap{{"weight", "3"}, {"zone", "a"}}));
  EXPECT_EQ(app.Server.HTTP.Timeout, 60u);
}

// A list of sections may also be written as one map, which then counts as a list of one.
TEST(DecodeTest, ListsAndMapsOfSections) {
  App one = MustDecode(R"({"Endpoints": {"Host": "10.0.0.1", "Metadata": {"k": "v"}}})");
  ASSERT_EQ(one.Endpoints.size(), 1u);
  EXPECT_EQ(one.Endpoints[0].Host, "10.0.0.1");
  EXPECT_EQ(one.Endpoints[0].Metadata, (TextMap{{"k", "v"}}));

  App two = MustDecode(R"({"endpoints": [{"host": "h1"}, null, {"HOST": "h3"}],
    "API": {"Services": {"core": {"Metadata": {"zone": "z1"}}, "Flow": {}}, "SK": "s",
            "Timeout": 30}})");
  // The null element keeps its place as a default section, so "h3" stays at index 2.
  ASSERT_EQ(two.Endpoints.size(), 3u);
  EXPECT_EQ(two.Endpoints[0].Host, "h1");
  EXPECT_EQ(two.Endpoints[1].Host, "");
  EXPECT_EQ(two.Endpoints[2].Host, "h3");
  ASSERT_EQ(two.API.Services.size(), 2u);
  // Map keys keep their case; only field names are matched without it.
  EXPECT_EQ(two.API.Services.at("core").Metadata, (TextMap{{"zone", "z1"}}));
  // An empty map still creates its entry; at() would throw if "Flow" were missing or stored in
  // another case.
  EXPECT_TRUE(two.API.Services.at("Flow").Metadata.empty());
  EXPECT_EQ(two.API.Timeout, 30u);
}

// Decode merges into the record it is given. The Redis section sets only Type, so Addrs survives,
// and an empty text where a section belongs counts as absent. A text with content there is an
// error, as the Redis row of the next test shows.
TEST(DecodeTest, AbsentAndNullValuesLeaveFieldsAsTheyWere) {
  App app;
  app.ServerName = "kept";
  app.Redis.Addrs = {"kept:1"};
  app.Log.Level = 4;
  auto st = Decode(Tree::parse(R"({"ServerName": null, "Redis": {"Type": "cluster"},
                                   "Log": ""})"),
                   app);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(app.ServerName, "kept");
  EXPECT_EQ(app.Redis.Addrs, TextList{"kept:1"});
  EXPECT_EQ(app.Redis.Type, "cluster");
  EXPECT_EQ(app.Log.Level, 4);
}

// The message starts with the path to the bad value: field names joined by dots, [i] for a list
// element and the key itself for a map entry, as in "Endpoints[1].Host". A number, flag or text
// that fails to convert to a number or flag is quoted; where the shape is wrong, only the kind of
// value is named.
TEST(DecodeTest, WrongTypesFailNamingTheField) {
  // The limits are exact: 9223372036854775808 is one more than the largest signed 64-bit value. A
  // flag accepts the text "0" but not the number 1.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"Etcd": {"DialTimeout": "5s"}})",
       R"(Etcd.DialTimeout: cannot decode text "5s" into an integer)"},
      {R"({"Log": {"Level": 1.5}})", "Log.Level: cannot decode number 1.5 into an integer"},
      {R"({"Log": {"Level": "9223372036854775808"}})",
       R"(Log.Level: cannot decode text "9223372036854775808" into an integer)"},
      {R"({"Log": {"Level": true}})", "Log.Level: cannot decode flag true into an integer"},
      {R"({"API": {"Timeout": -1}})",
       "API.Timeout: cannot decode number -1 into an unsigned integer"},
      {R"({"Server": {"HTTP": {"Timeout": "-1"}}})",
       R"(Server.HTTP.Timeout: cannot decode text "-1" into an unsigned integer)"},
      {R"({"PrintConfig": "yes"})", R"(PrintConfig: cannot decode text "yes" into a flag)"},
      {R"({"PrintConfig": 1})", "PrintConfig: cannot decode number 1 into a flag"},
      {R"({"Redis": "x"})", "Redis: cannot decode a text into a section"},
      {R"({"Redis": {"Addrs": {"a": 1}}})",
       "Redis.Addrs: cannot decode a map into a list of texts"},
      {R"({"Redis": {"Addrs": [["a"]]}})", "Redis.Addrs[0]: cannot decode a list into a text"},
      {R"({"Server": {"Metadata": ["a"]}})",
       "Server.Metadata: cannot decode a list into a map of texts"},
      {R"({"Endpoints": "h"})", "Endpoints: cannot decode a text into a list of sections"},
      {R"({"Endpoints": [{}, {"Host": {}}]})",
       "Endpoints[1].Host: cannot decode a map into a text"},
      {R"({"API": {"Services": ["core"]}})",
       "API.Services: cannot decode a list into a map of sections"},
      {R"({"API": {"Services": {"core": {"Metadata": {"k": [1]}}}}})",
       "API.Services.core.Metadata.k: cannot decode a list into a text"},
      // A misplaced secret is never quoted.
      {R"({"Database": {"MySQL": {"Password": ["secret"]}}})",
       "Database.MySQL.Password: cannot decode a list into a text"},
      {R"({"JWTAuth": "secret-key"})", "JWTAuth: cannot decode a text into a section"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so nothing decoded by an earlier row carries over.
    App app;
    auto st = Decode(Tree::parse(c.json), app);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.want) << c.json;
  }
  App app;
  auto top = Decode(Tree::parse("[1]"), app);
  ASSERT_FALSE(top);
  // The root has no field name, so "config" takes the place of the path.
  EXPECT_EQ(top.error().Text(), "config: cannot decode a list into a section");
  // YAML and XML texts are not checked for UTF-8: a bad byte is replaced in the message (it used
  // to throw out of the decoding).
  auto bad_byte = Decode(Tree{{"PrintConfig", "t\xA8rue"}}, app);
  // The lone byte A8 cannot begin a UTF-8 character. The message holds EF BF BD in its place,
  // which is the UTF-8 form of the replacement character U+FFFD.
  ASSERT_FALSE(bad_byte);
  EXPECT_EQ(bad_byte.error().Text(),
            "PrintConfig: cannot decode text \"t\xEF\xBF\xBDrue\" into a flag");
}

}  // namespace
}  // namespace config
