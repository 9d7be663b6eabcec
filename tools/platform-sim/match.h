// The query documents the simulator understands: `filter` with equality and the operators $eq,
// $ne, $in, $nin, $gt, $gte, $lt, $lte, $exists, $regex (substring), $and and $or lists; `skip`
// and `limit`. Numbers compare as numbers, texts as texts.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace platformsim {

using Json = nlohmann::json;

bool Matches(const Json& record, const Json& filter);

// The records of `all` that match the document's filter, paged; `count` = all matches.
Json Select(const Json& all, const Json& query, int64_t* count);

}  // namespace platformsim
