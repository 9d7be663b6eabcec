// Hash slots, redirections and the CLUSTER SLOTS slot map.
#include "service/redisdb/slots.h"

#include <charconv>

namespace redisdb {
namespace {

// Cutting at the last colon keeps a bracketed IPv6 host whole: "[::1]:6379" gives "[::1]". Text
// without a colon is returned unchanged.
std::string_view HostOf(std::string_view addr) {
  auto pos = addr.rfind(':');
  return pos == std::string_view::npos ? addr : addr.substr(0, pos);
}

// "host:port", with the host of `from` when `host` is empty or "?" (address unknown to the node).
std::string JoinAddr(std::string_view host, int64_t port, std::string_view from) {
  if (host.empty() || host == "?") host = HostOf(from);
  return std::string(host) + ":" + std::to_string(port);
}

// Succeeds only when the whole text is a decimal number, so "12x" and empty text fail. `out` may
// already hold the leading digits after a failure, so callers must test the result first.
bool ParseInt(std::string_view text, int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// Works bit by bit from the top with polynomial 0x1021 and a start value of 0. The standard check
// input "123456789" gives 0x31C3, which is a quick test after any change; a different result would
// send keys to the wrong nodes.
uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) {
      // When the top bit is set, it is shifted out and the polynomial is mixed in: 0x8000 becomes
      // 0x1021. The cast cuts the wider int result back to 16 bits.
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // An empty tag does not count, so "a{}b" is hashed whole. "{user1}.name" hashes "user1", and
    // "foo{{bar}}" hashes "{bar", because the first closing brace ends the tag.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask keeps the low 14 bits, which equals the remainder by kSlotCount only because 16384 is
  // a power of two.
  return Crc16(key) & (kSlotCount - 1);
}

std::optional<Redirect> ParseRedirect(const RedisResult& result, std::string_view from) {
  if (result.Ok()) return std::nullopt;
  // `rest` and `addr` below are views into this string, so it has to live until the function
  // returns.
  const std::string text = result.Err().Text();
  Redirect r;
  std::string_view rest;
  if (text.starts_with("MOVED ")) {
    rest = std::string_view(text).substr(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    rest = std::string_view(text).substr(4);
  } else {
    return std::nullopt;
  }
  auto space = rest.find(' ');
  int64_t slot = 0;
  // "MOVED 3999 redis-b:6381" passes with slot 3999. A slot outside 0 to 16383 or a missing
  // address means the text is treated as no redirection at all, and the caller keeps the original
  // error.
  if (space == std::string_view::npos || !ParseInt(rest.substr(0, space), slot) || slot < 0 ||
      slot >= kSlotCount) {
    return std::nullopt;
  }
  std::string_view addr = rest.substr(space + 1);
  auto colon = addr.rfind(':');
  int64_t port = 0;
  if (colon == std::string_view::npos || !ParseInt(addr.substr(colon + 1), port)) {
    return std::nullopt;
  }
  r.slot = static_cast<int>(slot);
  r.addr = JoinAddr(addr.substr(0, colon), port, from);
  return r;
}

bool IsTryAgain(const RedisResult& result) {
  return !result.Ok() && result.Err().Text().starts_with("TRYAGAIN");
}

errors::Result<std::vector<std::string>> ParseClusterSlots(const RedisReply& reply,
                                                           std::string_view from) {
  using Type = RedisReply::Type;
  auto bad = [] {
    return errors::Fail(errors::Error::New("redis: malformed CLUSTER SLOTS reply"));
  };
  if (reply.type != Type::kArray) return bad();
  // Every slot starts with an empty owner, and slots that no range covers stay that way.
  std::vector<std::string> slots(kSlotCount);
  for (const auto& range : reply.elements) {
    // [start, end, [host, port, id, ...] (the master), replicas...]
    if (range.type != Type::kArray || range.elements.size() < 3) return bad();
    const auto& start = range.elements[0];
    const auto& end = range.elements[1];
    const auto& master = range.elements[2];
    // These checks must come before the fill loop: with start at least 0, end below kSlotCount and
    // start not above end, each index written lies inside `slots`. One bad range rejects the whole
    // reply, so no partial map is returned.
    if (start.type != Type::kInteger || end.type != Type::kInteger || master.type != Type::kArray ||
        master.elements.size() < 2 || master.elements[1].type != Type::kInteger ||
        start.integer < 0 || end.integer >= kSlotCount || start.integer > end.integer) {
      return bad();
    }
    // Only the master's address enters the map; the replicas listed after it are ignored.
    std::string addr = JoinAddr(master.elements[0].str, master.elements[1].integer, from);
    for (int64_t s = start.integer; s <= end.integer; ++s) slots[s] = addr;
  }
  return slots;
}

errors::Result<std::pair<std::string, int>> SplitAddr(std::string_view addr) {
  auto colon = addr.rfind(':');
  int64_t port = 0;
  if (colon == std::string_view::npos || !ParseInt(addr.substr(colon + 1), port) || port <= 0 ||
      port > 65535) {
    return errors::Fail(errors::Error::Newf("redis: invalid address \"{}\"", addr));
  }
  std::string_view host = addr.substr(0, colon);
  // The brackets only keep an IPv6 host apart from the port, so they are removed from the host
  // that is returned.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An address with only a port is accepted: ":6379" gives "localhost" and 6379.
  if (host.empty()) host = "localhost";
  return std::pair<std::string, int>(std::string(host), static_cast<int>(port));
}

}  // namespace redisdb
