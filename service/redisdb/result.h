// RedisResult: the outcome of one Redis command, either the server's reply (nil, text, integer,
// array or status) or the failure that prevented it, with typed readers for the reply shapes the
// client's operations answer. A missing key or field is a nil reply, not a failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace redisdb {

// Text of the error the typed readers return for a nil reply (a missing key or field).
inline constexpr char kNilText[] = "redis: nil";

// True when `err` is the nil error of a typed reader.
bool IsNil(const errors::Error& err);

struct RedisReply {
  // kError appears only as an element of an array (a failed command inside EXEC's answer); an
  // error reply to a command itself is the failure of its RedisResult.
  enum class Type { kNil, kString, kInteger, kArray, kStatus, kError };
  Type type = Type::kNil;
  std::string str;                   // kString, kStatus and kError
  int64_t integer = 0;               // kInteger
  std::vector<RedisReply> elements;  // kArray
};

class RedisResult {
 public:
  RedisResult() = default;  // a nil reply
  explicit RedisResult(RedisReply reply) : reply_(std::move(reply)) {}
  static RedisResult Failure(errors::Error err);

  // The failure: connection loss, timeout, cancellation or an error reply of the server ("ERR
  // ...", "WRONGTYPE ..."). Empty for every reply, nil included.
  const errors::Error& Err() const { return err_; }
  bool Ok() const { return !err_; }
  // True for a nil reply: the key or field does not exist, or SetNX did not set.
  bool IsNil() const { return !err_ && reply_.type == RedisReply::Type::kNil; }
  const RedisReply& Reply() const { return reply_; }

  // A string, status or integer reply as text; fails with Err(), or "redis: nil" for nil.
  errors::Result<std::string> Text() const;
  // An integer reply (or a string holding one); fails with Err(), or "redis: nil" for nil.
  errors::Result<int64_t> Int() const;
  // Whether the command took effect: integer non-zero or status "OK" is true, 0 or nil false.
  errors::Result<bool> Bool() const;
  // An array of strings and nils, as HMGET answers.
  errors::Result<std::vector<std::optional<std::string>>> Values() const;
  // An array of alternating fields and values, as HGETALL answers.
  errors::Result<std::map<std::string, std::string>> StringMap() const;

 private:
  RedisReply reply_;
  errors::Error err_;
};

}  // namespace redisdb
