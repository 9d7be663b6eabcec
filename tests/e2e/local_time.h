// Time texts as the service writes them, computed here with the C library's calendar alone
// (64-bit time_t), so that an answer can be checked for any four-digit year independently of the
// service's own time code.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

// RFC 3339 with whole seconds and the local zone's offset ("Z" for UTC) of the local wall-clock
// time `local` ("YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD").
std::string LocalRFC3339(const std::string& local);
// The same for an instant given as milliseconds since the Unix epoch.
std::string UnixMillisRFC3339(int64_t ms);

}  // namespace e2e
