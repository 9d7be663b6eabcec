// Hand-made Redis replies for the unit tests of the reply readers and the cluster map.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/redisdb/result.h"

namespace redisdb::test_replies {

using Type = RedisReply::Type;

inline RedisReply Make(Type type, std::string str = "", int64_t integer = 0) {
  RedisReply r;
  r.type = type;
  r.str = std::move(str);
  r.integer = integer;
  return r;
}
inline RedisReply Int(int64_t v) { return Make(Type::kInteger, "", v); }
inline RedisReply Str(std::string s) { return Make(Type::kString, std::move(s)); }
inline RedisReply Status(std::string s) { return Make(Type::kStatus, std::move(s)); }
inline RedisReply Nil() { return RedisReply{}; }
inline RedisReply Arr(std::vector<RedisReply> e) {
  RedisReply r = Make(Type::kArray);
  r.elements = std::move(e);
  return r;
}

}  // namespace redisdb::test_replies
