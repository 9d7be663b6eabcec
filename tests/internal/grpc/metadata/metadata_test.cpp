// Identity decoding: every refusal with its status and text, key case, scripts, odd lengths.
#include "internal/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

namespace metadata {
namespace {

// Owns the texts the string_refs of a ClientMetadata point into.
struct Md {
  std::vector<std::pair<std::string, std::string>> pairs;
  ClientMetadata Refs() const {
    ClientMetadata md;
    // Binding by reference matters: the string_refs must point into pairs, not into a loop copy.
    // The Md must therefore outlive the result.
    for (const auto& [k, v] : pairs) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
    return md;
  }
};

// hex("p1") etc.
const std::pair<std::string, std::string> kProject{"projectid", "7031"};
const std::pair<std::string, std::string> kDriver{"driverid", "6d6f64627573"};  // modbus
// Three UTF-8 bytes per character: e9a9b1 is the first, e58aa8 the second.
const std::pair<std::string, std::string> kName{"drivername", "e9a9b1e58aa8"};  // 驱动
const std::pair<std::string, std::string> kService{"serviceid", "733031"};      // s01

struct Refusal {
  const char* label;
  Md md;
  grpc::StatusCode code;
  std::string message;
};

TEST(MetaDataTest, RefusesWithTheStatusAndTextOfTheFirstProblem) {
  // Several rows hold two problems at once to pin which one is reported. With only a service id,
  // the missing project wins over the missing driver. "70z" has both a bad digit and an odd
  // length, and the bad digit wins. With driver "zz" and service "1", the service error shows that
  // the service is decoded first. The last row passes raw UTF-8 text, whose first byte 0xE9 is
  // reported as U+00E9.
  const Refusal cases[] = {
      {"no metadata", {{}}, grpc::StatusCode::DATA_LOSS, "无法获取元数据"},
      {"only other keys", {{{"user-agent", "x"}}}, grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"project absent before driver absent", {{kService}}, grpc::StatusCode::NOT_FOUND,
       "项目id为空"},
      {"driver absent", {{kProject, kService, kName}}, grpc::StatusCode::NOT_FOUND, "驱动id为空"},
      {"service absent", {{kProject, kDriver, kName}}, grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"name absent", {{kProject, kDriver, kService}}, grpc::StatusCode::NOT_FOUND,
       "驱动name为空"},
      {"empty service counts as absent", {{kProject, kDriver, kName, {"serviceid", ""}}},
       grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"undecoded project", {{{"projectid", "project-1"}, kDriver, kName, kService}},
       grpc::StatusCode::UNAVAILABLE, "项目id,encoding/hex: invalid byte: U+0070 'p'"},
      {"odd project", {{{"projectid", "703"}, kDriver, kName, kService}},
       grpc::StatusCode::UNAVAILABLE, "项目id,encoding/hex: odd length hex string"},
      {"invalid byte reported before odd length",
       {{{"projectid", "70z"}, kDriver, kName, kService}}, grpc::StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: invalid byte: U+007A 'z'"},
      {"service decoded before driver",
       {{kProject, {"driverid", "zz"}, kName, {"serviceid", "1"}}},
       grpc::StatusCode::UNAVAILABLE, "服务id,encoding/hex: odd length hex string"},
      {"driver", {{kProject, {"driverid", "6d6g"}, kName, kService}},
       grpc::StatusCode::UNAVAILABLE, "驱动id,encoding/hex: invalid byte: U+0067 'g'"},
      {"name", {{kProject, kDriver, {"drivername", "驱动"}, kService}},
       grpc::StatusCode::UNAVAILABLE, "驱动name,encoding/hex: invalid byte: U+00E9 'é'"},
  };
  for (const auto& c : cases) {
    auto refs = c.md.Refs();
    auto got = FromIncoming(refs);
    // ASSERT stops at the first accepted case, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(got.has_value()) << c.label;
    EXPECT_EQ(got.error().error_code(), c.code) << c.label;
    EXPECT_EQ(got.error().error_message(), c.message) << c.label;
  }
}

TEST(MetaDataTest, DecodesEveryKeyInAnyCaseAndDigitCase) {
  // The keys mix cases, and the digits of the driver id and name are upper case, unlike the
  // constants above.
  Md md{{{"ProjectId", "7031"},
         {"DRIVERID", "6D6F64627573"},
         {"driverName", "E9A9B1E58AA8"},
         {"serviceid", "733031"},
         {"serviceid", "ffff"}}};  // a repeated key: the first value counts
  auto refs = md.Refs();
  auto got = FromIncoming(refs);
  ASSERT_TRUE(got.has_value()) << got.error().error_message();
  EXPECT_EQ(*got, (entity::MetaData{"p1", "modbus", "驱动", "s01"}));
  EXPECT_EQ(ToString(*got), "{ProjectId:p1 DriverId:modbus DriverName:驱动 ServiceId:s01}");
  // nlohmann::json keeps object keys sorted by default, so driverId comes first here while
  // ToString starts with ProjectId.
  EXPECT_EQ(nlohmann::json(*got).dump(),
            R"({"driverId":"modbus","driverName":"驱动","projectId":"p1","serviceId":"s01"})");
}

TEST(MetaDataTest, DecodeHexKeepsEveryByte) {
  // The explicit length 4 is needed because the leading zero byte would otherwise end the literal
  // and leave an empty string.
  EXPECT_EQ(DecodeHex("00ff7f80").value(), std::string("\x00\xff\x7f\x80", 4));
  EXPECT_EQ(DecodeHex("").value(), "");
  EXPECT_EQ(DecodeHex("0").error(), "encoding/hex: odd length hex string");
  // The literal is split because a hex escape takes every hex digit that follows, so "\x010" would
  // be a single character. The input is two bytes long, so the odd-length error cannot apply. The
  // control byte is reported without the quoted character that printable ones get.
  EXPECT_EQ(DecodeHex("\x01" "0").error(), "encoding/hex: invalid byte: U+0001");
}

}  // namespace
}  // namespace metadata
