// Incoming metadata of unary calls.
#include "service/grpc/middleware/metadata.h"

namespace grpcmw {
namespace {

// Carries a replacement metadata map inside the call's context under one key, so a middleware can
// substitute what later handlers read without touching the server's own map.
constexpr char kMetadataKey[] = "grpcmw.incoming_metadata";

}  // namespace

base::Context WithIncomingMetadata(const base::Context& ctx, Metadata metadata) {
  return ctx.WithValue(kMetadataKey, std::move(metadata));
}

std::optional<Metadata> IncomingMetadata(const base::Context& ctx, const UnaryCall& call) {
  // A stored replacement wins outright and is not merged, so even an empty one hides the client's
  // metadata.
  if (auto replaced = ctx.Value<Metadata>(kMetadataKey)) return replaced;
  if (call.server == nullptr) return std::nullopt;
  Metadata out;
  for (const auto& [key, value] : call.server->client_metadata()) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

std::string FirstValue(const Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? "" : it->second;
}

}  // namespace grpcmw
