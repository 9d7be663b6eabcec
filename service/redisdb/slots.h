// Redis Cluster key routing: the hash slot of a key (CRC16 with hash tags), the MOVED and ASK
// redirections, and the slot map read from CLUSTER SLOTS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "service/redisdb/result.h"

namespace redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16-CCITT (XMODEM), the checksum Redis Cluster hashes keys with.
uint16_t Crc16(std::string_view data);

// The slot of `key`: only the part between the first "{" and the next "}" is hashed when that
// part is not empty (a hash tag), so keys sharing a tag share a slot.
int KeySlot(std::string_view key);

// A redirection answered by a cluster node: "MOVED <slot> <host:port>" (the slot lives there
// now) or "ASK <slot> <host:port>" (this one command must be asked there during a migration).
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};

// The redirection `result` carries, if any. A reply without host (":6380") takes `from`'s host.
std::optional<Redirect> ParseRedirect(const RedisResult& result, std::string_view from);

// True for a "TRYAGAIN" reply (a multi-key command during a slot migration).
bool IsTryAgain(const RedisResult& result);

// The owner address of every slot from a CLUSTER SLOTS reply (empty where no node serves the
// slot). A node reported without address takes the host of `from`, the node that answered.
errors::Result<std::vector<std::string>> ParseClusterSlots(const RedisReply& reply,
                                                           std::string_view from);

// "host:port" split into its parts; "[::1]:6379" gives "::1". Fails without a valid port.
errors::Result<std::pair<std::string, int>> SplitAddr(std::string_view addr);

}  // namespace redisdb
