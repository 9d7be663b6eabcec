// Helpers shared by the record conversions: response errors with a field, JSON text encoding and
// decoding, time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "internal/model/entity/json_fields.h"
#include "service/util/timex.h"

namespace entity {

// `cause` wrapped under `code`, status 400, with `field` and no message of its own.
errors::Error FieldError(errors::Error cause, int64_t code, std::string field);
// A new error with `code`, status 400, `field` and `message`.
errors::Error NewFieldError(int64_t code, std::string field, std::string message);

// The JSON text of a value (HTML-sensitive characters escaped); fails for text that is not valid
// UTF-8, which no database column could store faithfully.
errors::Result<std::string> EncodeJSON(const Json& v);
errors::Result<std::string> EncodeJSON(const OrderedJson& v);
errors::Result<Json> DecodeJSON(std::string_view text);

// Input times (the time-text rule) and output times (RFC 3339, local zone).
errors::Result<util::SystemTime> ParseInputTime(std::string_view text);
std::string FormatTime(util::SystemTime t);

}  // namespace entity
