// Record ids and UUIDs.
#include "service/util/ids.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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

// Random bytes from the kernel, drawn in blocks: libuuid asks the kernel (and the process ids)
// for every single UUID, several system calls per request id. A fork invalidates the buffers so
// that parent and child never hand out the same bytes.
std::atomic<uint64_t> fork_generation{0};

bool FillRandom(uint8_t* out, size_t n) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }); });
  struct Buffer {
    uint8_t bytes[512];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Buffer buf;
  uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (buf.generation != generation) {
    buf.used = sizeof buf.bytes;
    buf.generation = generation;
  }
  if (buf.used + n > sizeof buf.bytes) {
    size_t got = 0;
    while (got < sizeof buf.bytes) {
      ssize_t r = getrandom(buf.bytes + got, sizeof buf.bytes - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    buf.used = 0;
  }
  std::memcpy(out, buf.bytes + buf.used, n);
  std::memset(buf.bytes + buf.used, 0, n);  // bytes handed out do not stay behind
  buf.used += n;
  return true;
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
  if (!FillRandom(id, sizeof id)) {
    uuid_generate_random(id);  // the kernel refused: libuuid's own random source
    return UUIDText(id);
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUIDText(id);
}

std::string NewUUIDv1() {
  uuid_t id;
  uuid_generate_time(id);
  return UUIDText(id);
}

}  // namespace util
