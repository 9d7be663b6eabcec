// Time texts of the store tests read as the service reads them (local time).
#pragma once

#include "service/util/timex.h"

namespace model {

// The time of `text` ("2024-05-01 08:30:00"), which must be valid.
inline util::SystemTime Local(const char* text) { return *util::ParseTimeText(text); }

}  // namespace model
