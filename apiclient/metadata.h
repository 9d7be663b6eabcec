// gRPC metadata carried in a base::Context: the incoming metadata of a call being served (read by
// the token middleware) and the outgoing metadata of calls to the platform (a caller's own
// `authorization` is forwarded instead of the client's token). Keys are kept in lower case, as
// gRPC carries them.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"

namespace apiclient {

// Metadata: lower-case key to its values in the order they were sent.
using MD = std::map<std::string, std::vector<std::string>>;

inline constexpr char kProjectKey[] = "x-request-project";
inline constexpr char kAuthorizationKey[] = "authorization";

// Metadata from key-value pairs; keys are lower-cased, repeated keys keep every value.
MD Pairs(std::initializer_list<std::pair<std::string, std::string>> pairs);
// The metadata a served gRPC call arrived with.
MD FromServerContext(const grpc::ServerContext& server);
// The first value of `key` (any case), or "" when absent.
std::string First(const MD& md, const std::string& key);

// What the token middleware reads from a call: the first `authorization` and `x-request-project`.
struct MetaData {
  std::string Token;
  std::string ProjectId;
};
void to_json(nlohmann::json& j, const MetaData& m);  // {"token":..,"projectId":..}

// The token and project of the incoming metadata; a client error "无法获取元数据" when the context
// carries no incoming metadata at all.
errors::Result<MetaData> GetMetaData(const base::Context& ctx);

// A context whose incoming metadata is exactly `md` (keys lower-cased).
base::Context GetGrpcInContext(const base::Context& ctx, const MD& md);
// A context whose outgoing metadata is exactly `md` (keys lower-cased).
base::Context GetGrpcContext(const base::Context& ctx, const MD& md);

std::optional<MD> IncomingMetadata(const base::Context& ctx);
std::optional<MD> OutgoingMetadata(const base::Context& ctx);

}  // namespace apiclient
