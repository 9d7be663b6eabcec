// Conversions between register words and tag values, the dead band and the back-off.
#include "codec.h"

#include <fmt/format.h>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace modbusdrv {
namespace {

// The table is indexed by the enum's numeric value, so its order must follow the declaration of
// ValueType.
const char* TypeName(ValueType type) {
  static constexpr const char* kNames[] = {"bool", "int16", "uint16", "int32", "uint32", "float32"};
  return kNames[static_cast<int>(type)];
}

// Swapping twice gives the word back, so decoding and encoding share this function: 0x1234 becomes
// 0x3412 and the reverse.
uint16_t SwapIf(Order order, uint16_t word) {
  return order == Order::kLittle ? static_cast<uint16_t>((word << 8) | (word >> 8)) : word;
}

// The raw 16- or 32-bit pattern the words hold, after byte and word order.
uint32_t Raw(const TagMap& tag, std::span<const uint16_t> words) {
  if (WordCount(tag.type) == 1) return SwapIf(tag.byte_order, words[0]);
  // Widened to 32 bits before the shift below. Words 0x42F6, 0xE979 in big word order give
  // 0x42F6E979; in little word order the device sends 0xE979 first for the same pattern.
  uint32_t first = SwapIf(tag.byte_order, words[0]);
  uint32_t second = SwapIf(tag.byte_order, words[1]);
  return tag.word_order == Order::kBig ? (first << 16) | second : (second << 16) | first;
}

// The inverse of Raw. For a one-word type the upper half of `raw` is dropped, so the sign-extended
// 0xFFFFFFFE of an int16 -2 is written as 0xFFFE.
std::vector<uint16_t> Words(const TagMap& tag, uint32_t raw) {
  if (WordCount(tag.type) == 1) return {SwapIf(tag.byte_order, static_cast<uint16_t>(raw))};
  uint16_t high = SwapIf(tag.byte_order, static_cast<uint16_t>(raw >> 16));
  uint16_t low = SwapIf(tag.byte_order, static_cast<uint16_t>(raw & 0xFFFF));
  if (tag.word_order == Order::kBig) return {high, low};
  return {low, high};
}

// A double rounded to `digits` significant decimal digits (so 1234 * 0.1 reads 123.4).
double Significant(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, value);
  return std::strtod(buf, nullptr);
}

// The double whose shortest decimal form is that of the float (12.3f reads 12.3, not 12.30000019).
double ShortestOf(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

nlohmann::json DecodeWords(const TagMap& tag, std::span<const uint16_t> words) {
  uint32_t raw = Raw(tag, words);
  double value = 0;
  switch (tag.type) {
    case ValueType::kInt16:
      // The narrowing cast brings the sign back: 0xFFFE reads -2, not 65534.
      value = static_cast<int16_t>(raw);
      break;
    case ValueType::kInt32:
      value = static_cast<int32_t>(raw);
      break;
    case ValueType::kFloat32: {
      float f = std::bit_cast<float>(raw);
      // NaN and infinity have no JSON number, so such a reading becomes null, which BeyondDeadband
      // treats as no value.
      if (!std::isfinite(f)) return nullptr;
      value = tag.scale == 1 ? ShortestOf(f) : f;
      break;
    }
    case ValueType::kBool:
    case ValueType::kUint16:
    case ValueType::kUint32:
      value = raw;
      break;
  }
  if (tag.scale == 1) {
    if (tag.type == ValueType::kFloat32) return value;
    // int64 holds the full range of both int32 and uint32, and makes the JSON value an integer
    // instead of 5.0.
    return static_cast<int64_t>(value);
  }
  return Significant(value * tag.scale, 15);
}

std::expected<std::vector<uint16_t>, std::string> EncodeWords(const TagMap& tag,
                                                              const nlohmann::json& value) {
  if (!value.is_number()) {
    return std::unexpected(fmt::format("a number is needed, not {}", value.dump()));
  }
  // Undoes the scale of DecodeWords: 123.4 at scale 0.1 gives raw 1234. A scale of 0 gives
  // infinity or NaN, which the finite checks below turn into an error.
  const double raw = value.get<double>() / tag.scale;
  if (tag.type == ValueType::kFloat32) {
    // Checked while still a double, because converting an out-of-range double to float is
    // undefined.
    if (!std::isfinite(raw) || std::fabs(raw) > std::numeric_limits<float>::max()) {
      return std::unexpected(fmt::format("value {} does not fit float32", value.dump()));
    }
    return Words(tag, std::bit_cast<uint32_t>(static_cast<float>(raw)));
  }
  // Division is rarely exact, so rounding comes before the range check. For uint16, 65535.4 still
  // fits as 65535, while 65535.5 rounds to 65536 and is refused. Halves go away from zero.
  const double rounded = std::round(raw);
  double lo = 0, hi = 0;
  switch (tag.type) {
    case ValueType::kInt16:
      lo = INT16_MIN, hi = INT16_MAX;
      break;
    case ValueType::kUint16:
      hi = UINT16_MAX;
      break;
    case ValueType::kInt32:
      lo = INT32_MIN, hi = INT32_MAX;
      break;
    default:
      hi = UINT32_MAX;
      break;
  }
  if (!std::isfinite(rounded) || rounded < lo || rounded > hi) {
    return std::unexpected(fmt::format("value {} (raw {}) does not fit {}", value.dump(),
                                       Significant(raw, 15), TypeName(tag.type)));
  }
  // Goes through int64 because converting a negative double straight to an unsigned type is
  // undefined; -2 becomes 0xFFFFFFFE.
  auto bits = static_cast<uint32_t>(static_cast<int64_t>(rounded));
  return Words(tag, bits);
}

std::expected<bool, std::string> EncodeBit(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // The comparison is numeric, so 1.0 counts as 1; 2 and 0.5 are refused.
  if (value.is_number() && (value == 0 || value == 1)) return value == 1;
  return std::unexpected(fmt::format("a coil takes true, false, 0 or 1, not {}", value.dump()));
}

bool BeyondDeadband(const nlohmann::json& last, const nlohmann::json& now, double deadband) {
  if (last.is_null()) return !now.is_null();
  // Covers booleans as well as a number that turned into null, which counts as a change.
  if (!last.is_number() || !now.is_number()) return last != now;
  double delta = std::fabs(now.get<double>() - last.get<double>());
  // The dead band itself is not exceeded: with 0.5, going from 10 to 10.5 is not reported but 10.6
  // is. A negative dead band acts like 0.
  return deadband > 0 ? delta > deadband : delta != 0;
}

std::chrono::milliseconds Backoff::Failed() {
  // Returns the current delay and prepares the next. From 500 ms with a maximum of 10000 ms the
  // sequence is 500, 1000, 2000, 4000, 8000, 10000, then 10000 again until Reset.
  auto delay = next_;
  next_ = std::min(next_ * 2, max_);
  return delay;
}

}  // namespace modbusdrv
