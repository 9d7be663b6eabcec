// Register words and tag values both ways (every type, byte and word order, scale), values that
// do not fit, the dead band and the reconnect back-off.
#include "tools/modbus-driver/codec.h"

#include <gtest/gtest.h>

namespace modbusdrv {
namespace {

using Json = nlohmann::json;
using Words = std::vector<uint16_t>;

// Fills only the fields that affect how a value is laid out, and leaves area, address and access
// at their defaults because the codec tests don't depend on them. Both orders have the same type,
// so passing them the wrong way round still compiles; word order comes first.
TagMap Map(ValueType type, Order word_order = Order::kBig, Order byte_order = Order::kBig,
           double scale = 1) {
  TagMap t;
  t.id = "t";
  t.type = type;
  t.word_order = word_order;
  t.byte_order = byte_order;
  t.scale = scale;
  return t;
}

// One pairing of raw words and value that must hold in both directions. A value that only decodes
// to `value`, but would encode to other words, can't be listed here.
struct Case {
  const char* name;
  TagMap tag;
  Words words;
  Json value;
};

// The float32 1234.5 has the bits 0x449A5000. High word first gives 449A 5000, low word first 5000
// 449A, and swapping the bytes inside each word 9A44 0050. Scaled rows multiply on reading: raw
// 1234 * 0.1 = 123.4, and 0xFF9C is -100, times 0.01 = -1.0.
const Case kCases[] = {
    {"float32 high word first", Map(ValueType::kFloat32), {0x449A, 0x5000}, 1234.5},
    {"float32 low word first", Map(ValueType::kFloat32, Order::kLittle), {0x5000, 0x449A}, 1234.5},
    {"float32 bytes swapped",
     Map(ValueType::kFloat32, Order::kBig, Order::kLittle),
     {0x9A44, 0x0050},
     1234.5},
    {"float32 shortest decimal", Map(ValueType::kFloat32), {0x4144, 0xCCCD}, 12.3},
    {"float32 negative, low word first",
     Map(ValueType::kFloat32, Order::kLittle),
     {0x0000, 0xBF00},
     -0.5},
    {"int16 negative", Map(ValueType::kInt16), {0xFFFE}, -2},
    {"uint16 top", Map(ValueType::kUint16), {0xFFFF}, 65535},
    {"uint16 bytes swapped", Map(ValueType::kUint16, Order::kBig, Order::kLittle), {0x0201}, 258},
    {"int32 negative", Map(ValueType::kInt32), {0xFFFE, 0x7960}, -100000},
    {"int32 low word first", Map(ValueType::kInt32, Order::kLittle), {0x7960, 0xFFFE}, -100000},
    {"uint32 above int32", Map(ValueType::kUint32), {0xB2D0, 0x5E00}, 3000000000u},
    {"uint32 low word first",
     Map(ValueType::kUint32, Order::kLittle),
     {0x5E00, 0xB2D0},
     3000000000u},
    {"uint16 scaled", Map(ValueType::kUint16, Order::kBig, Order::kBig, 0.1), {1234}, 123.4},
    {"int16 scaled negative",
     Map(ValueType::kInt16, Order::kBig, Order::kBig, 0.01),
     {0xFF9C},
     -1.0},
    {"int32 scaled up",
     Map(ValueType::kInt32, Order::kBig, Order::kBig, 10),
     {0x0000, 0x0007},
     70.0},
};

TEST(ModbusCodec, DecodesAndEncodesEveryTypeAndOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // For 0x4144CCCD, widening the float to a double would give about 12.3000002, so equality with
    // 12.3 holds only if decoding picks the shortest decimal that names the same float.
    EXPECT_EQ(DecodeWords(c.tag, c.words), c.value);
    auto words = EncodeWords(c.tag, c.value);
    // Must stay fatal, because the next line dereferences the result. It also ends the whole loop,
    // so later cases don't run after a refusal.
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, c.words);
  }
}

// JSON equality treats 5 and 5.0 as equal, so the table above can't notice an integer that turned
// into a float. The kind of number is checked separately here.
TEST(ModbusCodec, UnscaledIntegersReadAsIntegers) {
  EXPECT_TRUE(DecodeWords(Map(ValueType::kUint32), Words{0xB2D0, 0x5E00}).is_number_integer());
  EXPECT_TRUE(DecodeWords(Map(ValueType::kInt16), Words{0xFFFE}).is_number_integer());
  // Raw 10 * 0.1 is 1, a whole number, yet it stays a float: the kind follows from the tag's scale
  // and not from the value of the moment.
  EXPECT_TRUE(DecodeWords(Map(ValueType::kUint16, Order::kBig, Order::kBig, 0.1), Words{10})
                  .is_number_float());
  // A float32 that is no number reads as null rather than as a number it is not.
  EXPECT_TRUE(DecodeWords(Map(ValueType::kFloat32), Words{0x7FC0, 0x0000}).is_null());
}

TEST(ModbusCodec, Float32WrittenReadsBackTheSameInBothWordOrders) {
  for (Order order : {Order::kBig, Order::kLittle}) {
    for (double v : {0.0, 1234.5, -98.25, 12.3, 3.14159, 1e-6, -65504.0}) {
      SCOPED_TRACE(testing::Message() << v << (order == Order::kBig ? " big" : " little"));
      TagMap tag = Map(ValueType::kFloat32, order);
      auto words = EncodeWords(tag, v);
      ASSERT_TRUE(words) << words.error();
      // Compares with the original double, not with its float32 rounding. 3.14159 has no exact
      // float32, so this too relies on the shortest decimal being returned.
      EXPECT_EQ(DecodeWords(tag, *words), Json(v));
    }
  }
}

TEST(ModbusCodec, WritesRoundToTheNearestRawValue) {
  TagMap tenths = Map(ValueType::kInt16, Order::kBig, Order::kBig, 0.1);
  EXPECT_EQ(EncodeWords(tenths, 12.34).value(), Words{123});
  EXPECT_EQ(EncodeWords(tenths, 12.36).value(), Words{124});
  EXPECT_EQ(EncodeWords(tenths, -12.36).value(), Words{0xFF84});  // -124
  EXPECT_EQ(EncodeWords(Map(ValueType::kUint16), 7.5).value(), Words{8});
}

TEST(ModbusCodec, ValuesThatDoNotFitAreRefused) {
  // Integer rows sit one step outside the range of their type. The check applies to the raw value
  // after scaling: 3276.8 is small enough for an int16, but 3276.8 / 0.1 = 32768 is one above its
  // top.
  struct Bad {
    TagMap tag;
    Json value;
    const char* error;
  } cases[] = {
      {Map(ValueType::kUint16), 65536, "value 65536 (raw 65536) does not fit uint16"},
      {Map(ValueType::kUint16), -1, "value -1 (raw -1) does not fit uint16"},
      {Map(ValueType::kInt16), 32768, "value 32768 (raw 32768) does not fit int16"},
      {Map(ValueType::kInt16, Order::kBig, Order::kBig, 0.1), 3276.8,
       "value 3276.8 (raw 32768) does not fit int16"},
      {Map(ValueType::kInt32), 2147483648.0,
       "value 2147483648.0 (raw 2147483648) does not fit int32"},
      {Map(ValueType::kUint32), 4294967296.0,
       "value 4294967296.0 (raw 4294967296) does not fit uint32"},
      {Map(ValueType::kFloat32), 1e39, "value 1e+39 does not fit float32"},
      {Map(ValueType::kUint16), "12", "a number is needed, not \"12\""},
      {Map(ValueType::kUint16), nullptr, "a number is needed, not null"},
      {Map(ValueType::kFloat32), true, "a number is needed, not true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto words = EncodeWords(c.tag, c.value);
    ASSERT_FALSE(words);
    // The whole text is compared because callers pass it on: a refused command carries it behind
    // the tag's name.
    EXPECT_EQ(words.error(), c.error);
  }
}

// A coil takes a boolean or exactly 0 or 1. The number 2 is refused instead of counting as true.
TEST(ModbusCodec, CoilValues) {
  EXPECT_EQ(EncodeBit(true).value(), true);
  EXPECT_EQ(EncodeBit(0).value(), false);
  EXPECT_EQ(EncodeBit(1).value(), true);
  for (Json bad : {Json(2), Json("on"), Json(nullptr)}) {
    EXPECT_FALSE(EncodeBit(bad)) << bad.dump();
  }
}

TEST(ModbusCodec, DeadBand) {
  // `last` is the value last reported, with null for none, and `now` the one just read. The change
  // must be greater than the band: 5 to 6 with band 1 is silent, 5 to 6.01 is reported. Changes to
  // or from null ignore the band.
  struct Case {
    Json last, now;
    double deadband;
    bool report;
  } cases[] = {
      {nullptr, 5, 10, true},        // nothing reported yet: the first value always is
      {nullptr, nullptr, 0, false},  // an unreadable value is not news
      {5, 5, 0, false},
      {5, 5.5, 0, true},  // no dead band: any change
      {5, 6, 1, false},   // exactly the dead band is not beyond it
      {5, 6.01, 1, true},
      {5, 3.9, 1, true},  // downwards too
      {false, true, 0, true},
      {true, true, 5, false},
      {1.5, nullptr, 0, true},  // a value that became unreadable (NaN) is reported as null
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last.dump() + " -> " + c.now.dump() + " band " + std::to_string(c.deadband));
    EXPECT_EQ(BeyondDeadband(c.last, c.now, c.deadband), c.report);
  }
}

TEST(ModbusCodec, BackoffDoublesUpToItsCapAndResets) {
  using std::chrono::milliseconds;
  // Each Failed() returns the wait for this failure and doubles the next one: 100, 200, 400, then
  // 800 cut to the cap of 500, where it stays.
  Backoff b(milliseconds(100), milliseconds(500));
  std::vector<int64_t> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(b.Failed().count());
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 400, 500, 500}));
  b.Reset();
  EXPECT_EQ(b.Failed().count(), 100);
}

}  // namespace
}  // namespace modbusdrv
