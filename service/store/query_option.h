// QueryOption: the JSON query document of every list endpoint and of the record stores' own
// look-ups: conditions, projection, ordering, paging, counting, grouping and aggregation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "service/store/value.h"

namespace store {

struct QueryOption {
  Value::Object filter{};
  Value::Object project{};                           // only the keys matter
  std::map<std::string, int64_t, std::less<>> sort;  // 1 ascending, -1 descending
  std::optional<int64_t> skip{};
  std::optional<int64_t> limit{};
  bool withCount = false;
  bool withoutBody = false;
  Value::Object groupBy{};
  Value::Object groupFields{};
  Value::Object distinct{};  // accepted and ignored
  bool withTags = false;     // accepted and ignored

  // Reads a decoded document. Fails when a key holds a value of the wrong kind (for example a
  // `sort` value that is not a whole number).
  static errors::Result<QueryOption> FromJSON(const nlohmann::json& j);
  // Parses the JSON text of a document.
  static errors::Result<QueryOption> Parse(std::string_view text);
  // The document with empty keys omitted.
  nlohmann::json ToJSON() const;
};

}  // namespace store
