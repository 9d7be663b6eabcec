// The seven libraries of every interpreter and the modules `require` finds. The libraries are
// compiled once per process; each interpreter runs one the first time a script reads a name it
// provides (`lodash` or `_`, `moment`, `CryptoJS`, `Buffer`, ...) or requires its module, so a new
// interpreter costs only what its script uses.
#pragma once

#include <string>

#include "script/js.h"

namespace script {

// Reserved slots the global's class must have for the libraries.
inline constexpr size_t kLibrarySlots = 2;

// Defines, on a new global that already has `console`, the names every library provides and the
// module registry. False with an exception pending.
bool InstallLibraries(JSContext* cx, JS::HandleObject global);

// Runs every library not run yet in the current global (for measurements and eager callers).
bool LoadAllLibraries(JSContext* cx, JS::HandleObject global);

// How many times a library has run in this process, in any interpreter.
int LibraryRuns();

// The module `name` ("lodash", "buffer", "console", ...) of the current global, running its
// library first when needed; `*found` false when no module has that name.
bool RequireModule(JSContext* cx, const std::string& name, JS::MutableHandleValue out, bool* found);

}  // namespace script
