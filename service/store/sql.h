// Sql: a statement's text and the values bound to its placeholders. Placeholders are written as
// :p1, :p2, ... in the order the values were bound, which is also their order in the text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/store/value.h"

namespace store {

struct Sql {
  std::string text;
  std::vector<Value> args;

  // Records `v` as the next bound value and returns its placeholder.
  std::string Bind(Value v) {
    args.push_back(std::move(v));
    return ":p" + std::to_string(args.size());
  }
};

// Joins `parts` with `sep`.
inline std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace store
