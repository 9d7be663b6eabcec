// Incoming and outgoing gRPC metadata kept as context values.
#include "apiclient/metadata.h"

#include <algorithm>
#include <cctype>

#include "apiclient/errors.h"

namespace apiclient {
namespace {

// Stores gRPC metadata in a base::Context under two separate keys, which keeps the headers of a
// call being served apart from those of calls going out. Names are lower-cased both when stored
// and when First looks one up, so the caller's spelling does not matter.
constexpr char kIncomingKey[] = "apiclient.metadata.incoming";
constexpr char kOutgoingKey[] = "apiclient.metadata.outgoing";

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

MD Normalized(const MD& md) {
  MD out;
  for (const auto& [key, values] : md) {
    // Names that differ only in case are merged: {"A":[1], "a":[2]} becomes {"a":[1, 2]}.
    auto& dst = out[Lower(key)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace

MD Pairs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  MD md;
  for (const auto& [key, value] : pairs) md[Lower(key)].push_back(value);
  return md;
}

MD FromServerContext(const grpc::ServerContext& server) {
  MD md;
  for (const auto& [key, value] : server.client_metadata()) {
    // gRPC's string references need not end in a null byte, so they are copied by length.
    md[Lower(std::string(key.data(), key.size()))].emplace_back(value.data(), value.size());
  }
  return md;
}

std::string First(const MD& md, const std::string& key) {
  auto it = md.find(Lower(key));
  if (it == md.end() || it->second.empty()) return "";
  return it->second.front();
}

void to_json(nlohmann::json& j, const MetaData& m) {
  j = nlohmann::json{{"token", m.Token}, {"projectId", m.ProjectId}};
}

errors::Result<MetaData> GetMetaData(const base::Context& ctx) {
  auto md = IncomingMetadata(ctx);
  if (!md) return errors::Fail(ResponseError{"无法获取元数据", {}});
  // A missing header yields an empty field, not an error.
  return MetaData{First(*md, kAuthorizationKey), First(*md, kProjectKey)};
}

base::Context GetGrpcInContext(const base::Context& ctx, const MD& md) {
  return ctx.WithValue(kIncomingKey, Normalized(md));
}

base::Context GetGrpcContext(const base::Context& ctx, const MD& md) {
  return ctx.WithValue(kOutgoingKey, Normalized(md));
}

std::optional<MD> IncomingMetadata(const base::Context& ctx) { return ctx.Value<MD>(kIncomingKey); }
std::optional<MD> OutgoingMetadata(const base::Context& ctx) { return ctx.Value<MD>(kOutgoingKey); }

}  // namespace apiclient
