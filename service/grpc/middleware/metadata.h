// The incoming metadata of a unary call as handlers see it. A middleware may replace it for the
// handlers behind it (the token middleware does after exchanging a token); handlers read it
// through IncomingMetadata instead of the server context.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "service/grpc/middleware/chain.h"

namespace grpcmw {

// Keys in lower case, as gRPC transmits them.
using Metadata = std::multimap<std::string, std::string>;

// `ctx` carrying `metadata` in place of the call's own.
base::Context WithIncomingMetadata(const base::Context& ctx, Metadata metadata);

// The replacement carried by `ctx`, else the call's own metadata; nullopt without either.
std::optional<Metadata> IncomingMetadata(const base::Context& ctx, const UnaryCall& call);

// The first value of `key` (lower case), or "".
std::string FirstValue(const Metadata& metadata, const std::string& key);

}  // namespace grpcmw
