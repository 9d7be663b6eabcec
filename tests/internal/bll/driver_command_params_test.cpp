// Resolving command definitions and the exact decimal conversion of number parameters.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/response_error.h"
#include "internal/bll/driver_command_params.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// Pins down how convertValue turns one number parameter into a double, how convertKeyValue
// collects exact rationals, and how command picks a definition and fills in its params. Most tests
// walk a table of cases and parse the JSON texts afresh for each one. Conversions are compared for
// exact equality, without a tolerance, because the arithmetic is expected to be decimal and
// rounded to a double once at the end. Failures are compared by response code, and an error that
// carries no response reads as code 0. The command tests share one fixture whose table and record
// both define a command named "start".
int64_t CodeOf(const errors::Error& err) {
  const errors::ResponseError* r = err.Response();
  return r == nullptr ? 0 : r->Code;
}

// The shortest text of `d`, so that neighbouring doubles print differently.
std::string Shortest(double d) {
  // The shortest form of a double needs at most 24 characters, so 64 always suffice. to_chars
  // writes no terminating zero, which is why the string is cut at r.ptr.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Each row feeds one form and one value to convertValue. A row whose code stays 0 expects a
// number; a row with a code expects a failure, and its want is not looked at.
TEST(ConvertValueTest, ConvertsExactlyAndFailsWithTheRightCode) {
  struct Case {
    const char* what;
    const char* form;
    const char* value;
    double want;       // when code is 0
    int64_t code = 0;  // the expected failure
  };
  // Maps 0..100 onto 0..4095 and then rounds to whole numbers: 50 gives 50/100*4095 = 2047.5,
  // which rounds to 2048.
  const char* k4095 = R"({"tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},
                          "fixed":0})";
  // The rows also fix the order of the steps. Rounding comes before mod: 1.234 with fixed 2 and
  // mod 10 becomes 1.23, then 12.3, not 12.34. The scaling ratio is itself rounded to 16 places,
  // so 1/3 becomes 0.3333333333333333 and times 3 gives 0.9999999999999999. Scaling does not
  // clamp: 150 on 0..100 gives 1.5*4095 = 6142.5. When the range ends are equal or raw settings
  // are unusable, only the clamp remains.
  const Case cases[] = {
      {"scaled then rounded half up", k4095, "50", 2048},
      {"scaling starts from the unclamped input", R"({"tagValue":{"minValue":0,"maxValue":100,
          "minRaw":0,"maxRaw":4095}})",
       "150", 6142.5},
      {"clamped to maxValue", R"({"tagValue":{"maxValue":100}})", "150", 100},
      {"clamped to minValue", R"({"tagValue":{"minValue":-10.5}})", "-20", -10.5},
      {"inside the range unchanged", R"({"tagValue":{"minValue":0,"maxValue":100}})", "42.25",
       42.25},
      {"equal range ends clamp only", R"({"tagValue":{"minValue":10,"maxValue":10,"minRaw":0,
          "maxRaw":100}})",
       "5", 10},
      {"equal range ends, above", R"({"tagValue":{"minValue":10,"maxValue":10,"minRaw":0,
          "maxRaw":100}})",
       "20", 10},
      {"fixed text and mod text", R"({"fixed":"2","mod":"10"})", "1.234", 12.3},
      {"fixed -1 rounds to tens", R"({"fixed":-1})", "1234.5", 1230},
      {"fixed -2 rounds half away", R"({"fixed":-2})", "1250", 1300},
      {"half away from zero, negative", R"({"fixed":0})", "-2.5", -3},
      {"half away from zero, positive", R"({"fixed":0})", "2.5", 3},
      {"fixed from the shortest decimal", R"({"fixed":2})", "2.675", 2.68},
      {"fixed number truncated", R"({"fixed":2.9})", "1.23456", 1.23},
      {"negative fixed number truncated", R"({"fixed":-1.7})", "1234.5", 1230},
      {"exact product", R"({"mod":3})", "0.3", 0.9},
      {"exact negative product", R"({"mod":"3"})", "-0.3", -0.9},
      {"mod number", R"({"mod":0.5})", "7", 3.5},
      {"mod text with exponent", R"({"mod":"2.5e-1"})", "8", 2},
      {"mod of another type ignored", R"({"mod":true})", "7", 7},
      {"mod text not a number ignored", R"({"mod":"ten"})", "7", 7},
      {"ratio rounded to 16 places", R"({"tagValue":{"minValue":0,"maxValue":3,"minRaw":0,
          "maxRaw":3}})",
       "1", 0.9999999999999999},
      {"ratio rounded half away at 16 places", R"({"tagValue":{"minValue":0,"maxValue":1,
          "minRaw":0,"maxRaw":1}})",
       "5e-17", 1e-16},
      {"text range settings", R"({"tagValue":{"minValue":"0","maxValue":"+1e2","minRaw":"0",
          "maxRaw":"4095"},"fixed":"0"})",
       "50", 2048},
      {"unparsable and mistyped settings skipped", R"({"tagValue":{"minValue":"abc",
          "maxValue":100,"minRaw":true,"maxRaw":4095}})",
       "150", 100},
      {"text setting with trailing garbage skipped", R"({"tagValue":{"maxValue":"100kg"}})", "150",
       150},
      {"text setting too small for a double is zero", R"({"tagValue":{"minValue":"1e-400"}})", "-1",
       0},
      {"no form at all", "null", "3.75", 3.75},
      {"integers exactly, ties to even", R"({"mod":1})", "9007199254740995", 9007199254740996.0},
      {"smallest subnormal kept", R"({"fixed":400})", "5e-324", 5e-324},
      {"huge fixed bounded", R"({"fixed":1e9})", "1.5", 1.5},
      {"huge negative fixed gives zero", R"({"fixed":-1000000000})", "123456789", 0},
      {"largest double unchanged", R"({"fixed":0})", "1.7976931348623157e308",
       1.7976931348623157e308},
      {"text value", R"({"fixed":0})", R"("12")", 0, 130010022},
      {"boolean value", "{}", "true", 0, 130010022},
      {"null value", k4095, "null", 0, 130010020},
      {"fixed text not an integer", R"({"fixed":"x"})", "1", 0, 130010023},
      {"fixed text with decimals", R"({"fixed":"1.5"})", "1", 0, 130010023},
      {"fixed text out of range", R"({"fixed":"99999999999999999999"})", "1", 0, 130010023},
      {"form not an object", "[1]", "1", 0, 130010021},
      {"beyond the largest double", R"({"tagValue":{"minValue":0,"maxValue":1e-300,"minRaw":0,
          "maxRaw":1e300}})",
       "1e300", 0, 130010022},
  };
  // An ASSERT returns from the whole test, so the first row with the wrong outcome hides the rows
  // after it; a mismatch in an EXPECT lets the loop go on.
  for (const auto& c : cases) {
    auto got = convertValue(Json::parse(c.form), Json::parse(c.value));
    if (c.code == 0) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
      // Exact equality is intended. A result one step away from the wanted double must fail, and
      // Shortest makes the two visibly different in the message.
      EXPECT_EQ(*got, c.want) << c.what << ": got " << Shortest(*got);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what << " gave " << *got;
    // An error without a response gives 0 here and so mismatches cleanly, since the expected codes
    // in this branch are nonzero. The null check that follows guards the direct read of
    // StatusCode.
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
    ASSERT_NE(got.error().Response(), nullptr) << c.what;
    EXPECT_EQ(got.error().Response()->StatusCode, 400) << c.what;
  }
}

TEST(ConvertValueTest, ErrorTexts) {
  // A default-constructed Json is null, so this is the missing-value failure rather than the
  // wrong-type one.
  auto null_value = convertValue(Json::object(), Json());
  ASSERT_FALSE(null_value.has_value());
  EXPECT_EQ(null_value.error().Text(), "原始值为空");
  // The literal becomes a JSON string. Its digits do not help: a text value is refused here,
  // although fixed, mod and the range settings accept numeric texts.
  auto text_value = convertValue(Json::object(), "1");
  ASSERT_FALSE(text_value.has_value());
  EXPECT_EQ(text_value.error().Response()->Message, "值非数字");
  // The wrapped parse error names the offending setting.
  auto bad_fixed = convertValue(Json{{"fixed", "two"}}, 1);
  ASSERT_FALSE(bad_fixed.has_value());
  EXPECT_NE(bad_fixed.error().Text().find("\"two\""), std::string::npos)
      << bad_fixed.error().Text();
}

// A decimal factor applied to 1 must come back as the double that the C library's (correctly
// rounding) strtod reads from the same text: random decimals over the whole range, subnormals,
// and exact midpoints between neighbouring doubles, where only ties-to-even is right.
TEST(ConvertValueTest, ResultIsTheNearestDouble) {
  // The fixed seed repeats the same engine sequence on every run, so a failure can be reproduced
  // with the same standard library. The distributions built on it may differ between libraries.
  std::mt19937_64 rng(20261215);
  std::vector<std::string> texts;
  // The exponent range runs past both ends of a double, so some texts underflow to zero and others
  // overflow to infinity.
  std::uniform_int_distribution<int> digits(1, 25), exponent(-345, 320), digit(0, 9);
  for (int i = 0; i < 3000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int n = digits(rng);
    for (int j = 0; j < n; ++j) {
      // The first digit is kept within 1..9 so that the text really has n significant digits; a
      // draw of 0 or 9 both give 1.
      t += static_cast<char>('0' + (j == 0 ? 1 + digit(rng) % 9 : digit(rng)));
    }
    // Subtracting n makes the drawn exponent the magnitude whatever the length: digits 123 with a
    // drawn 5 give "123e2", which is 0.123 times 10^5.
    texts.push_back(t + "e" + std::to_string(exponent(rng) - n));
  }
  // These are the bit patterns of the positive finite doubles, from the smallest subnormal to the
  // largest. Drawing bits instead of values spreads the samples evenly over the exponents.
  std::uniform_int_distribution<uint64_t> bits(1, 0x7fefffffffffffffULL);
  for (int i = 0; i < 300; ++i) {
    double d;
    const uint64_t b = bits(rng);
    std::memcpy(&d, &b, sizeof d);
    // The midpoint has one bit more than a double: exact in x86's 64-bit long double mantissa,
    // and printed exactly by glibc with enough digits.
    const long double mid = (static_cast<long double>(d) + std::nextafter(d, INFINITY)) / 2;
    char buf[1200];
    // One digit, the point, 1100 decimals and the exponent fit into the 1200 bytes, so nothing is
    // cut off. A shortened midpoint would no longer be a tie.
    std::snprintf(buf, sizeof buf, "%.1100Le", mid);
    std::string t = buf;
    const size_t e = t.find('e');
    // Strips the zeros between the last significant digit and the exponent: in "1.2500e+02" e is 6
    // and last is 3, so two characters go and "1.25e+02" remains. The value is unchanged.
    const size_t last = t.find_last_not_of('0', e - 1);  // trailing zeros of the mantissa
    t.erase(last + 1, e - last - 1);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const double want = std::strtod(t.c_str(), nullptr);
    // With the value 1 and neither fixed nor tagValue set, the factor's text alone decides the
    // result.
    auto got = convertValue(Json{{"mod", t}}, 1);
    // strtod answers infinity for an overflowing text, whereas convertValue has to fail instead of
    // returning an infinite number.
    if (std::isinf(want)) {
      EXPECT_FALSE(got.has_value()) << t;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << t << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << t << ": got " << Shortest(*got) << ", want " << Shortest(want);
  }
}

// Entries that are not finite numbers are left out without an error: the text "x", null, an array,
// "inf", and "1e400", which is too large for a double.
TEST(ConvertKeyValueTest, ReadsNumbersAndNumericTexts) {
  auto got = convertKeyValue(Json::parse(R"({"a":0.1,"b":"0.1","c":"-2.5e3","d":7,
      "e":"x","f":null,"g":[1],"h":"inf","i":"1e400","j":18446744073709551615})"));
  // The number 0.1 must come out as exactly 1/10, just like the text "0.1", not as the binary
  // fraction nearest to it. Rationals compare equal only in lowest terms, which 1/10 already is.
  std::map<std::string, mpq_class> want = {{"a", mpq_class(1, 10)},
                                           {"b", mpq_class(1, 10)},
                                           {"c", mpq_class(-2500)},
                                           {"d", mpq_class(7)},
                                           {"j", mpq_class("18446744073709551615")}};
  EXPECT_EQ(got, want);
  // Input that is not an object yields an empty map, not a failure.
  EXPECT_TRUE(convertKeyValue(Json::array({1, 2})).empty());
  EXPECT_TRUE(convertKeyValue(Json()).empty());
}

// A table whose device defines three commands, and a record defining two more, one of them
// with a name the table also uses.
struct CommandFixture {
  entity::TableStruct table;
  entity::TableDataSchema record;

  CommandFixture() {
    table.id = "tbl-pump";
    table.device.commands = std::vector<Json>{
        Json::parse(R"({"name":"start","source":"table","extra":{"keep":[1,2]},
            "form":[{"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,
            "maxRaw":4095},"fixed":0}],"params":{"speed":1}})"),
        Json::parse(R"({"name":"reset","timeout":5,"params":{"mode":"soft"}})"),
        Json::parse(R"({"name":"scale","form":[{"type":"number","fixed":2,"mod":"10"}]})"),
    };
    record.id = "pump-1";
    // The entry named 5 checks that a name of another type is passed over while searching. The
    // second "start" differs in its source, which shows whose definition was chosen.
    record.device.commands = std::vector<Json>{
        Json::parse(R"({"name":5})"),
        Json::parse(R"({"name":"start","source":"record"})"),
        Json::parse(R"({"name":"light","form":[{"type":"text"},{"type":"number","fixed":0}],
            "params":{"on":true}})"),
    };
  }
};

entity::Command Cmd(std::string name, Json params) {
  entity::Command cmd;
  cmd.table = "tbl-pump";
  cmd.tableData = "pump-1";
  cmd.name = std::move(name);
  cmd.params = std::move(params);
  return cmd;
}

TEST(CommandTest, ResolvesTheDefinitionAndItsParameters) {
  // Left open after "params": so that each row can append its own params and the closing brace.
  const char* start_def = R"({"name":"start","source":"table","extra":{"keep":[1,2]},
      "form":[{"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,
      "maxRaw":4095},"fixed":0}],"params":)";
  struct Case {
    const char* what;
    const char* name;
    const char* params;
    // Compared as parsed JSON, so key order and spacing do not matter. Nor does 2048 against
    // 2048.0, which is why the written form has its own test below.
    std::string want;  // the whole definition
  };
  // Only the first form entry decides about conversion: "light" starts with a text entry, so 7.5
  // stays 7.5 despite the later fixed 0. A definition that starts with a number entry loses its
  // default params even when the request brings none, so "start" ends with {} and not with speed
  // 1.
  const Case cases[] = {
      {"table wins, numbers converted, texts and non-numbers kept", "start",
       R"({"speed":50,"label":"fast","on":true})",
       std::string(start_def) + R"({"speed":2048,"label":"fast","on":true}})"},
      {"number form without request parameters", "start", "null", std::string(start_def) + "{}}"},
      {"record definition, first form entry not a number", "light", R"({"on":false,"level":7.5})",
       R"({"name":"light","form":[{"type":"text"},{"type":"number","fixed":0}],
           "params":{"on":false,"level":7.5}})"},
      {"no request parameters keep the definition's", "light", "null",
       R"({"name":"light","form":[{"type":"text"},{"type":"number","fixed":0}],
           "params":{"on":true}})"},
      {"empty request parameters keep the definition's", "reset", "{}",
       R"({"name":"reset","timeout":5,"params":{"mode":"soft"}})"},
      {"request parameters replace the definition's", "reset", R"({"mode":"hard","force":true})",
       R"({"name":"reset","timeout":5,"params":{"mode":"hard","force":true}})"},
      {"definition without params gets the converted ones", "scale", R"({"v":1.234})",
       R"({"name":"scale","form":[{"type":"number","fixed":2,"mod":"10"}],"params":{"v":12.3}})"},
  };
  // Shared by the rows, several of which resolve the same name again, so a call that changed the
  // stored definitions would show up in a later row.
  CommandFixture f;
  for (const auto& c : cases) {
    auto got = command(f.table, f.record, Cmd(c.name, Json::parse(c.params)));
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, Json::parse(c.want)) << c.what << "\n got " << got->dump();
  }
}

TEST(CommandTest, FailsWhenNotFoundOrAParameterIsNull) {
  struct Case {
    const char* what;
    const char* name;
    const char* params;
    int64_t code;
    const char* message;
  };
  // The name "5" must not match the record's numeric 5. A null number fails the whole command,
  // even though the other parameter could be converted.
  const Case cases[] = {
      {"unknown name", "stop", "{}", 130010041, "未找到指令"},
      {"a name that is not a text never matches", "5", "{}", 130010041, "未找到指令"},
      {"null number parameter", "start", R"({"speed":null,"other":1})", 130010020, "原始值为空"},
  };
  CommandFixture f;
  for (const auto& c : cases) {
    auto got = command(f.table, f.record, Cmd(c.name, Json::parse(c.params)));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
    EXPECT_EQ(got.error().Text(), c.message) << c.what;
  }
  // Neither the table nor the record defines any command.
  auto none = command(entity::TableStruct{}, entity::TableDataSchema{}, Cmd("start", Json()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeOf(none.error()), 130010041);
}

// Drivers decoding into integer fields refuse "2048.0": whole results are written as integers,
// other results as they are.
TEST(CommandTest, WholeConvertedNumbersAreWrittenAsIntegers) {
  CommandFixture f;
  auto whole = command(f.table, f.record, Cmd("start", Json{{"speed", 50}}));
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  // Checks the dumped text because JSON equality treats 2048 and 2048.0 as the same; a
  // floating-point result would be dumped as "2048.0".
  EXPECT_EQ((*whole)["params"].dump(), R"({"speed":2048})");
  auto fraction = command(f.table, f.record, Cmd("scale", Json{{"v", 1.234}}));
  ASSERT_TRUE(fraction.has_value()) << fraction.error().Text();
  EXPECT_EQ((*fraction)["params"].dump(), R"({"v":12.3})");
}

}  // namespace
}  // namespace bll
