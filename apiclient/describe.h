// Texts of the client's settings for its log lines, in the "%+v" form of the platform's other
// services ("{Metadata:map[env:a] ... SK:****** Timeout:120}"); the access secret is masked.
#pragma once

#include <string>

#include "service/config/app.h"

namespace apiclient {

// "map[k1:v1 k2:v2]", keys in order.
std::string GoMap(const config::TextMap& m);
// The `API` section with `SK` masked.
std::string Describe(const config::APISection& cfg);

}  // namespace apiclient
