// Record ids and UUIDs.
#include "service/util/ids.h"

#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace util {
namespace {

struct ObjectIDSeed {
  std::array<uint8_t, 5> process{};
  std::atomic<uint32_t> counter{0};
  ObjectIDSeed() {
    std::random_device rd;
    for (auto& b : process) b = static_cast<uint8_t>(rd());
    counter = rd() & 0xFFFFFFu;
  }
};

ObjectIDSeed& Seed() {
  static ObjectIDSeed seed;
  return seed;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string UUIDText(const uuid_t id) {
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string NewObjectID() {
  auto& seed = Seed();
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint32_t count = seed.counter.fetch_add(1) + 1;
  uint8_t b[12] = {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16),
                   static_cast<uint8_t>(secs >> 8),  static_cast<uint8_t>(secs),
                   seed.process[0], seed.process[1], seed.process[2], seed.process[3],
                   seed.process[4], static_cast<uint8_t>(count >> 16),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  return Hex(b, sizeof b);
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  return UUIDText(id);
}

std::string NewUUIDv1() {
  uuid_t id;
  uuid_generate_time(id);
  return UUIDText(id);
}

}  // namespace util
