// Record conversions (API form <-> stored record) with their rules and error codes.
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/driver_instruct_log.h"

namespace entity {
namespace {

// Code, status, field and message of a response error.
struct Expect {
  // The HTTP status is not part of the expectation, because CheckError requires 400 in every case.
  int64_t code;
  // Empty when the error concerns the whole record, as with a null record.
  std::string field;
  std::string message;
};

// Stops at an error without a response, before the pointer is used. The ASSERT ends only this
// helper, so the calling test goes on to its next check.
void CheckError(const errors::Error& e, const Expect& want) {
  const auto* r = e.Response();
  ASSERT_NE(r, nullptr) << e.Text();
  EXPECT_EQ(r->Code, want.code);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Field, want.field);
  EXPECT_EQ(r->Message, want.message);
}

// The text must be one that ParseTimeText can read, since the result is dereferenced at once.
util::SystemTime Local(const char* text) { return *util::ParseTimeText(text); }

TEST(InstanceConversionTest, ToEntityAndBack) {
  auto form = DriverInstanceSchema::FromJSON(Json::parse(R"({
      "id":"i1","name":"n","groupId":"g","driverType":"modbus","runMode":"one","state":"running",
      "user":{"id":"u1","name":"Ann"},"device":{"b":1,"a":"<x>"},"autoReload":{"disable":true},
      "createTime":"2024-05-01 08:30:00","url":"u","distributed":"all"})"));
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  auto e = form->ToEntity();
  ASSERT_TRUE(e.has_value());
  // Of the user object only the id is stored. The name "Ann" is lost, which is why the way back
  // gives just {"id":"u1"}.
  EXPECT_EQ(e->userId, "u1");
  EXPECT_EQ(e->disable, false);  // always set, false included
  EXPECT_EQ(e->IsDriverTemplate, false);
  EXPECT_EQ(e->device, R"({"a":"\u003cx\u003e","b":1})");
  // The form has no template, so the column stays absent and is not stored as the text "null".
  EXPECT_FALSE(e->template_.has_value());
  EXPECT_EQ(e->autoReload, R"({"disable":true})");
  EXPECT_EQ(e->createTime, Local("2024-05-01 08:30:00"));

  DriverInstanceSchema back;
  ASSERT_TRUE(back.FromEntity(*e).has_value());
  EXPECT_EQ(back.user, Json::parse(R"({"id":"u1"})"));
  EXPECT_EQ(back.device, Json::parse(R"({"a":"<x>","b":1})"));
  EXPECT_EQ(back.autoReload, Json::parse(R"({"disable":true})"));
  // The time comes back in RFC 3339 form and not in the layout it was given in; only the moment
  // survives the round trip.
  EXPECT_EQ(back.createTime, util::FormatRFC3339(Local("2024-05-01 08:30:00")));
  EXPECT_EQ(back.state, "");  // never stored
  // Empty keys are omitted; false flags too.
  EXPECT_EQ(Plain(DriverInstanceSchema{}.ToJSON()), Json::object());
  // The entity stores disable as false, but the answer leaves the key out, so a reader has to take
  // a missing flag as false.
  EXPECT_FALSE(back.ToJSON().contains("disable"));
}

TEST(InstanceConversionTest, Errors) {
  DriverInstanceSchema f;
  // The month 13 makes the text unreadable. The error names the field and has an empty message.
  f.createTime = "2024-13-01";
  CheckError(f.ToEntity().error(), {errors::kCodeInstanceFieldConvert, "createTime", ""});
  // A fresh form is needed, or the bad time above would still be there to cause an error.
  f = DriverInstanceSchema{};
  // The JSON value accepts any bytes when it is built; the failure comes when ToEntity encodes it,
  // and must be reported as an error for the field and not escape as an exception.
  f.template_ = Json{{"bad", std::string("\xff\xfe")}};  // not UTF-8: cannot be encoded
  CheckError(f.ToEntity().error(), {errors::kCodeInstanceFieldConvert, "template", ""});

  DriverInstance e;
  // Now the other direction: stored text that is not valid JSON is reported under the field it
  // belongs to.
  e.device = "{broken";
  DriverInstanceSchema out;
  CheckError(out.FromEntity(e).error(), {errors::kCodeInstanceFieldConvert, "device", ""});
  e = DriverInstance{};
  e.autoReload = "[";
  CheckError(out.FromEntity(e).error(), {errors::kCodeInstanceFieldConvert, "autoReload", ""});
  e.autoReload = "";  // empty: not parsed, stays absent
  DriverInstanceSchema empty;
  ASSERT_TRUE(empty.FromEntity(e).has_value());
  EXPECT_TRUE(empty.autoReload.is_null());
}

TEST(InstructConversionTest, TableDataRulesAndTableKey) {
  auto form = DriverInstructSchema::FromJSON(Json::parse(
      R"({"id":"x1","user":{"id":"u"},"table":{"id":"t1"},"tableData":[{"id":"a"},{"id":"b","name":"B"}],)"
      R"("command":{"name":"start","params":{"v":1}},"time":"2024-05-01 08:00:00"})"));
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  auto e = form->ToEntity();
  ASSERT_TRUE(e.has_value());
  // The list of objects is stored as a list of their ids. The name "B" is dropped, so the way back
  // gives objects with an id only.
  EXPECT_EQ(e->tableData, R"(["a","b"])");
  EXPECT_EQ(e->user, "u");
  EXPECT_EQ(e->table, "t1");
  ASSERT_TRUE(e->command.has_value());
  // Parsed before the comparison, so the test does not depend on how the stored text is laid out.
  EXPECT_EQ(Json::parse(*e->command)["name"], "start");

  DriverInstructSchema back;
  ASSERT_TRUE(back.FromEntity(&*e).has_value());
  ASSERT_TRUE(back.tableData.has_value());
  EXPECT_EQ(Json(*back.tableData), Json::parse(R"([{"id":"a"},{"id":"b"}])"));
  EXPECT_EQ(back.command->params, Json::parse(R"({"v":1})"));
  EXPECT_TRUE(back.logs.empty());

  DriverInstructSchema empty_list;
  // An empty list is a value and is stored as "[]", unlike an absent list, which leaves the column
  // unset.
  empty_list.tableData = std::vector<Json>{};
  EXPECT_EQ(empty_list.ToEntity()->tableData, "[]");

  // `table` is always written, null without a table.
  auto j = Plain(DriverInstructSchema{}.ToJSON());
  EXPECT_EQ(j, Json::parse(R"({"table":null})"));

  // The id is missing, is a number, or is missing only in the second element. One bad element
  // refuses the whole list.
  for (const char* bad : {R"([{"name":"x"}])", R"([{"id":5}])", R"([{"id":"a"},{}])"}) {
    DriverInstructSchema f;
    f.tableData = Json::parse(bad).get<std::vector<Json>>();
    CheckError(f.ToEntity().error(),
               {errors::kCodeInstructRecordNoId, "tableData", "字段不存在或非字符串格式"});
  }
}

TEST(InstructConversionTest, Errors) {
  DriverInstructSchema f;
  f.time = "yesterday";
  CheckError(f.ToEntity().error(), {errors::kCodeInstructFieldConvert, "time", ""});
  CheckError(DriverInstructSchema{}.FromEntity(nullptr).error(),
             {errors::kCodeInstructConvertEmpty, "", "数据为空"});
  // Covers text that is no JSON at all as well as valid JSON of the wrong shape: a text for retry,
  // an array for tag, and numbers where tableData needs ids as strings.
  for (auto [field, record] : {std::pair{"command", DriverInstruct{.command = "{"}},
                               std::pair{"command", DriverInstruct{.command = R"({"retry":"x"})"}},
                               std::pair{"tag", DriverInstruct{.tag = "[1]"}},
                               std::pair{"tableData", DriverInstruct{.tableData = R"([1,2])"}},
                               std::pair{"tableData", DriverInstruct{.tableData = "nope"}}}) {
    DriverInstructSchema out;
    auto s = out.FromEntity(&record);
    ASSERT_FALSE(s.has_value()) << field;
    CheckError(s.error(), {errors::kCodeInstructFieldConvert, field, ""});
  }
}

// ToEntity of a log line returns the record itself and has no way to report an error, so an
// unreadable time is simply left out.
TEST(InstructLogConversionTest, UnparsableTimeIsDropped) {
  DriverInstructLogSchema f{.id = "l1",
                            .type = "驱动",
                            .serialNo = "s",
                            .status = "ok",
                            .desc = "d",
                            .time = "01/05/2024"};
  DriverInstructLog e = f.ToEntity();
  EXPECT_EQ(e.id, "l1");
  EXPECT_FALSE(e.time.has_value());
  DriverInstructLogSchema unchanged{.id = "keep"};
  // A null record leaves the form as it was, where the instruct and event conversions answer an
  // error.
  unchanged.FromEntity(nullptr);
  EXPECT_EQ(unchanged.id, "keep");
  unchanged.FromEntity(&e);
  EXPECT_EQ(unchanged.status, "ok");
  EXPECT_EQ(unchanged.time, "");
}

// These layouts are wider than those of the stores' time filter, which refuses a date alone and
// the form with "T". The zone is accepted but has no effect: 08:30 with "+08:00" becomes 08:30
// local time, wherever the test runs.
TEST(InstructLogConversionTest, TimeTextLayouts) {
  struct Case {
    const char* text;
    const char* local;  // the wall-clock time taken in the local zone
  } cases[] = {
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01 08:30:00", "2024-05-01 08:30:00"},
      {"2024-05-01T08:30:00", "2024-05-01 08:30:00"},
      {"2024-05-01T08:30:00Z", "2024-05-01 08:30:00"},
      {"2024-05-01T08:30:00+08:00", "2024-05-01 08:30:00"},  // offset matched, not applied
      {"2024-05-01T08:30:00.123Z", "2024-05-01 08:30:00"},
  };
  for (const auto& c : cases) {
    auto e = DriverInstructLogSchema{.time = c.text}.ToEntity();
    ASSERT_TRUE(e.time.has_value()) << c.text;
    // Rounded down because the layout with ".123" may leave a fraction, while the expected times
    // are whole seconds.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*e.time), Local(c.local)) << c.text;
  }
}

// Data is stored as a text plus a type name, and the type decides how the text is read back.
TEST(EventConversionTest, DataIsStoredByTypeAndRestored) {
  // Numbers are stored as float64 with six decimals, whole ones too: 3 becomes "3.000000" and must
  // return as 3 and not 3.0. A string is stored without its quotes, so only the type tells "true"
  // from a boolean. An empty string and null leave both columns unset.
  struct Case {
    const char* data;
    std::optional<std::string> text;
    std::optional<std::string> type;
    const char* back;
  } cases[] = {
      {"3.5", "3.500000", "float64", "3.5"},
      {"3", "3.000000", "float64", "3"},
      {"0", "0.000000", "float64", "0"},
      {"[]", "[]", "array", "[]"},
      {"{}", "{}", "object", "{}"},
      {"-0.25", "-0.250000", "float64", "-0.25"},
      {"true", "true", "bool", "true"},
      {"false", "false", "bool", "false"},
      {R"("hi")", "hi", "string", R"("hi")"},
      {R"([1,"a"])", R"([1,"a"])", "array", R"([1,"a"])"},
      {R"({"k":{"v":1}})", R"({"k":{"v":1}})", "object", R"({"k":{"v":1}})"},
      {R"("")", std::nullopt, std::nullopt, "null"},
      {"null", std::nullopt, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    DriverEventSchema f;
    f.event = "e";
    // An event refers to a single record, so tableData is one object here and its id is stored as
    // plain text, not as a list.
    f.tableData = Json{{"id", "r1"}};
    f.table = Json{{"id", "t1"}, {"name", "T"}};
    f.data = Json::parse(c.data);
    auto e = f.ToEntity();
    ASSERT_TRUE(e.has_value()) << c.data;
    EXPECT_EQ(e->data, c.text) << c.data;
    EXPECT_EQ(e->dataType, c.type) << c.data;
    EXPECT_EQ(e->table, "t1");
    EXPECT_EQ(e->tableData, "r1");
    DriverEventSchema back;
    ASSERT_TRUE(back.FromEntity(&*e).has_value());
    EXPECT_EQ(back.data.dump(), c.back) << c.data;
    // Stored data is answered whatever its value (false and 0 included); unstored data is not.
    const auto answered = back.ToJSON();
    // One side is a std::string so that the texts are compared and not two pointers.
    ASSERT_EQ(answered.contains("data"), c.back != std::string("null")) << c.data;
    if (answered.contains("data")) EXPECT_EQ(answered["data"].dump(), c.back) << c.data;
    EXPECT_EQ(back.table, Json::parse(R"({"id":"t1"})"));
    EXPECT_EQ(back.tableData, Json::parse(R"({"id":"r1"})"));
  }
  // Reading accepts more spellings than the conversion above writes, which is only "true" or
  // "false".
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(RestoreEventData(word, "bool").value(), Json(true)) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(RestoreEventData(word, "bool").value(), Json(false)) << word;
  }
  // These two type names can be read back although the cases above store numbers as float64.
  EXPECT_EQ(RestoreEventData("-12", "int").value(), Json(-12));
  EXPECT_EQ(RestoreEventData("1.5", "float32").value(), Json(1.5));
}

TEST(EventConversionTest, Errors) {
  DriverEventSchema f;
  // The hour has one digit and the seconds are missing, which fits none of the accepted layouts.
  f.time = "2024-05-01 8:00";
  CheckError(f.ToEntity().error(), {errors::kCodeEventFieldConvert, "time", ""});
  // A missing id and an id that is a number give the same error, with a code separate from the one
  // for unreadable fields.
  for (const char* record : {R"({"name":"x"})", R"({"id":7})"}) {
    DriverEventSchema g;
    g.tableData = Json::parse(record);
    CheckError(g.ToEntity().error(),
               {errors::kCodeEventRecordNoId, "tableData", "参数中id不存在或非字符串格式"});
  }
  CheckError(DriverEventSchema{}.FromEntity(nullptr).error(),
             {errors::kCodeEventEmpty, "", "数据为空"});
  // A type name that is not known has its own code, which sets it apart from a known type whose
  // data does not fit.
  DriverEvent unknown{.id = "e", .data = "2024-05-01", .dataType = "date"};
  DriverEventSchema out;
  CheckError(out.FromEntity(&unknown).error(), {errors::kCodeEventValueForm, "tableData", ""});
  // Each type is known but the text does not match it, for example "1,5" with a comma for float64
  // or a lone brace for an object.
  for (auto [data, type] : {std::pair{"x", "int"}, std::pair{"yes", "bool"},
                            std::pair{"1,5", "float64"}, std::pair{"{", "object"}}) {
    DriverEvent bad{.id = "e", .data = data, .dataType = type};
    DriverEventSchema o;
    auto s = o.FromEntity(&bad);
    ASSERT_FALSE(s.has_value()) << type;
    CheckError(s.error(), {errors::kCodeEventFieldConvert, "tableData", ""});
  }
  // Only one of the two columns present: nothing restored, no error.
  DriverEvent half{.id = "e", .data = "x"};
  DriverEventSchema o;
  ASSERT_TRUE(o.FromEntity(&half).has_value());
  EXPECT_TRUE(o.data.is_null());
}

}  // namespace
}  // namespace entity
