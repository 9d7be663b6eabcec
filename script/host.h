// The host side of every interpreter: its global object's class, the globals the runner provides
// (console, apilib, require, crypto.getRandomValues) and the names bound to the libraries.
#pragma once

#include "script/js.h"

namespace script {

// The class of every interpreter's global object.
const JSClass* InterpreterGlobalClass();

// Before the libraries run: `console` (log, warn, error to standard error through the plain
// logger), `require`, and `crypto.getRandomValues` (crypto-js draws its random words from it).
bool InstallHostGlobals(JSContext* cx, JS::HandleObject global);

// After the libraries ran: `_`, `CryptoJS`, `Buffer` (the module's own class), `formulajs`,
// `iconv`, then `apilib`; and the modules `require` finds.
bool BindLibraryGlobals(JSContext* cx, JS::HandleObject global);

}  // namespace script
