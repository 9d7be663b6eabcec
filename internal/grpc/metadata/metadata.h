// The decoding of a driver stream's identity (entity::MetaData) from the call's metadata: keys in
// any case, values as hexadecimal UTF-8 text.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "internal/model/entity/meta_data.h"

namespace metadata {

// Metadata keys of the identity, in the lower case in which gRPC carries them.
inline constexpr char kProjectIdKey[] = "projectid";
inline constexpr char kDriverIdKey[] = "driverid";
inline constexpr char kDriverNameKey[] = "drivername";
inline constexpr char kServiceIdKey[] = "serviceid";

// Decodes hexadecimal text (two digits per byte, either case). The error texts name the first
// invalid byte ("encoding/hex: invalid byte: U+0067 'g'") or an odd number of digits
// ("encoding/hex: odd length hex string"); an invalid byte is reported before an odd length.
std::expected<std::string, std::string> DecodeHex(std::string_view text);

using ClientMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The identity of a stream, or the status that refuses it:
// - no metadata at all: DATA_LOSS "无法获取元数据";
// - projectId, driverId, serviceId, driverName absent (checked in this order): NOT_FOUND
//   "项目id为空", "驱动id为空", "服务id为空", "驱动name为空";
// - a value that is not hexadecimal (decoded in the order projectId, serviceId, driverId,
//   driverName): UNAVAILABLE "项目id,<error>", "服务id,<error>", "驱动id,<error>",
//   "驱动name,<error>".
// A key whose value is empty counts as absent: a service registered under an empty id could
// never be addressed, and a driver without a name would be listed with an undefined one. When a
// key is sent more than once the first value counts.
std::expected<entity::MetaData, grpc::Status> FromIncoming(const ClientMetadata& md);

}  // namespace metadata
