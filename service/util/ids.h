// Identifiers: record ids in the object-id layout, version-4 and version-1 UUIDs.
#pragma once

#include <string>

namespace util {

// 24 lower-case hex digits: 4-byte big-endian seconds, 5 random bytes chosen once per process,
// a 3-byte big-endian counter starting at a random value.
std::string NewObjectID();
// A random (version 4) UUID in its 36-character text form; request ids and serial numbers.
std::string NewUUID();
// A time-based (version 1) UUID in its 36-character text form.
std::string NewUUIDv1();

}  // namespace util
