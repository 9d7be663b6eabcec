// Identity metadata of driver streams.
#include "driverlink/identity.h"

namespace driverlink {

// The unsigned char loop variable keeps bytes from 0x80 up non-negative, so both indexes stay
// within 0 to 15: 0xC3 gives 12 and 3, hence "c3".
std::string HexEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

Metadata IdentityMetadata(const Identity& identity) {
  // gRPC requires metadata keys in lower case.
  return {{"projectid", HexEncode(identity.project_id)},
          {"driverid", HexEncode(identity.driver_id)},
          {"drivername", HexEncode(identity.driver_name)},
          {"serviceid", HexEncode(identity.service_id)}};
}

}  // namespace driverlink
