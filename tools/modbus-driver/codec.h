// Register words and tag values: decoding what the device holds into the value a tag reports,
// encoding a value to write into register words (byte order, word order, scale), the dead band
// that decides whether a polled value is reported, and the reconnect back-off. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.h"

namespace modbusdrv {

// The value of a register tag from its WordCount(tag.type) words as read from the device: an
// integer for unscaled integer types, else a number (float32 values are given as the shortest
// decimal that reads back as the same float, scaled values to 15 significant digits).
nlohmann::json DecodeWords(const TagMap& tag, std::span<const uint16_t> words);

// The words to write for `value` (a number) to a register tag: value / scale, rounded to the
// nearest integer for integer types; an error when that does not fit the type.
std::expected<std::vector<uint16_t>, std::string> EncodeWords(const TagMap& tag,
                                                              const nlohmann::json& value);

// A coil value to write: true/false or 0/1.
std::expected<bool, std::string> EncodeBit(const nlohmann::json& value);

// Whether `now` is to be reported after `last` (null: nothing reported yet): booleans when
// they differ, numbers when they differ by more than `deadband` (any change for 0).
bool BeyondDeadband(const nlohmann::json& last, const nlohmann::json& now, double deadband);

// Delays between connection attempts: `first` after the first failure, doubling up to `max`;
// Reset after a success.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), next_(first) {}
  // The delay before the next attempt after one more failure.
  std::chrono::milliseconds Failed();
  void Reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, next_;
};

}  // namespace modbusdrv
