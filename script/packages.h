// The library bundles of script/packages, linked into the binary as data (see CMakeLists.txt).
#pragma once

#include <string_view>
#include <vector>

namespace script {

struct EmbeddedFile {
  std::string_view path;  // "packages/lodash.js"
  std::string_view text;  // the bundle's UTF-8 source
};

// Every embedded bundle, in the order the runner loads them.
std::vector<EmbeddedFile> EmbeddedPackages();

}  // namespace script
