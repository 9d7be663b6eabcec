// A driver process's identity and its metadata form: four keys whose values are the
// hexadecimal form of the UTF-8 text, so that names in any script travel as plain ASCII.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace driverlink {

struct Identity {
  std::string project_id;
  std::string driver_id;    // the driver type
  std::string driver_name;  // display name, any script
  std::string service_id;   // the id of the driver instance this process runs
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view text);

// The metadata a stream carries: projectid, driverid, drivername, serviceid, hex-encoded.
Metadata IdentityMetadata(const Identity& identity);

}  // namespace driverlink
