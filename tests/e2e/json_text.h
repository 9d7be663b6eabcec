// JSON texts for the depth tests.
#pragma once

#include <string>

namespace e2e {

// Arrays nested `depth` deep: "[[...]]".
inline std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace e2e
