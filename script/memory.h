// What an interpreter holds. Every interpreter lives in an engine zone of its own, so the engine's
// measure of that zone is what that one interpreter holds: its objects, strings and compiled code
// in the engine heap, and the buffers they own outside it (typed-array and ArrayBuffer data,
// string characters, array elements, WebAssembly memories). The engine's own heap limit counts
// only the first part; these measures let the runner bound the whole.
#pragma once

#include <cstddef>

#include "script/js.h"

namespace script {

// Bytes the zone of `global` holds now, garbage not yet collected included. Costs a walk over the
// zone's cells (and a collection of the young generation); 0 when it cannot be measured.
size_t ZoneBytes(JSContext* cx, JS::HandleObject global);

// Collects the garbage of the zone of `global` at once; `shrink` also compacts the zone and hands
// unused engine memory back to the system (slower: for after a failure, not for a running script).
void CollectZone(JSContext* cx, JS::HandleObject global, bool shrink);

// The bytes the zone of `global` holds when they are over `limit` even after its garbage has been
// collected; 0 while within it. Collects only when the first measure is over.
size_t HeldOverLimit(JSContext* cx, JS::HandleObject global, size_t limit, bool shrink);

}  // namespace script
