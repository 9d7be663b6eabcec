// MetaData: the identity a driver process sends with each stream it opens (project, driver type,
// driver name, service id), as the registry keeps it and the connect log lines show it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace entity {

struct MetaData {
  std::string ProjectId;
  std::string DriverId;  // the driver type
  std::string DriverName;
  std::string ServiceId;  // the id of the driver instance the process runs

  bool operator==(const MetaData&) const = default;
};

// The record with its field names, as the connect log lines show it:
// "{ProjectId:p DriverId:d DriverName:n ServiceId:s}".
std::string ToString(const MetaData& meta);

void to_json(nlohmann::json& j, const MetaData& meta);

}  // namespace entity

template <>
struct fmt::formatter<entity::MetaData> : fmt::formatter<std::string_view> {
  auto format(const entity::MetaData& meta, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(entity::ToString(meta), ctx);
  }
};
