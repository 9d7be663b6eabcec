// The answer envelope of a driver ({"code", "error", "result"}) and its decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bll {

inline constexpr int64_t kGrpcResultOK = 200;

struct GrpcResult {
  int64_t Code = 0;    // 200 means success
  std::string Error;   // the driver's failure text when Code is not 200
  nlohmann::json Result;  // the outcome on success; null when absent
};

// Decodes a driver's answer. The text must be a JSON object (or null, which leaves every field
// empty); `code` must be an integer, `error` a string, each may also be null or absent. Keys
// match without regard to case, an exact match winning. A document nested deeper than the
// process's JSON depth limit is refused. The error is the decoder's text.
std::expected<GrpcResult, std::string> DecodeGrpcResult(std::string_view text);

}  // namespace bll
