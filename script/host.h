// The host side of every interpreter: its global object's class, the globals the runner provides
// (console, apilib, require, crypto.getRandomValues).
#pragma once

#include "script/js.h"

namespace script {

// The class of every interpreter's global object.
const JSClass* InterpreterGlobalClass();

// `console` (log, warn, error to standard error through the plain logger), `apilib.SleepMill`,
// `require` (the modules of script/libraries.h), and `crypto.getRandomValues` (crypto-js draws
// its random words from it).
bool InstallHostGlobals(JSContext* cx, JS::HandleObject global);

}  // namespace script
