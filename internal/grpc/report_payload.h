// The payloads of the reports drivers send besides their streams: `Request.data` of Event and
// CommandLog, decoded as JSON by the platform's rules (keys matched exactly or ignoring case,
// null leaves a field unset, a value of the wrong kind fails the whole document).
#pragma once

#include <string_view>

#include "errors/error.h"
#include "internal/flow/flow.h"
#include "internal/model/entity/documents.h"

namespace provider {

// {"table", "id", "eventId", "time" (milliseconds, optional), "data" (any)}.
errors::Result<flow::DriverEvent> DecodeEvent(std::string_view data);
// {"serialNo", "status", "time" (milliseconds or null), "desc"}.
errors::Result<entity::Log> DecodeCommandLog(std::string_view data);

}  // namespace provider
