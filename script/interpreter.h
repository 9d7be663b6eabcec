// Interpreter: one cached interpreter's engine side, living on the script thread that made it: a
// global object in an engine zone of its own with the host globals and the libraries, the script
// last evaluated in it and its `handler`. Every method runs on that thread. An evaluation or call
// that takes the interpreter over the thread's memory limit fails like an interrupted one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "script/js.h"

namespace script {

class ScriptThread;

class Interpreter {
 public:
  // A fresh interpreter: `_state` = {}, the host globals and the library names (each library runs
  // when its script first uses it). Fails under 100040001 (a global cannot be set).
  static errors::Result<std::unique_ptr<Interpreter>> New(ScriptThread& thread);

  // Evaluates `script` unless its digest is the one already loaded, then takes the global
  // function `handler`. Fails under 100040003 (evaluation) or with 100040004 (no handler); the
  // previous script and handler stay then.
  errors::Status Load(ScriptThread& thread, std::string_view script, const std::string& digest);

  // Calls `handler` with `this` undefined and the host values as arguments, and exports its
  // result. Fails under 100040005 (including a missing handler: 100040004). The promise jobs an
  // evaluation or call queues run before it returns and count towards its running time.
  errors::Result<nlohmann::json> Call(ScriptThread& thread,
                                      const std::vector<nlohmann::json>& args);

  // Sets the global `name` to a host value; fails under 100040001.
  errors::Status SetObj(ScriptThread& thread, const std::string& name, const nlohmann::json& value);

  // Whether the interpreter still held more than the memory limit after a failure for holding too
  // much and its garbage collection: it must not be used again, its owner releases it.
  bool discarded() const { return discarded_; }

  Interpreter(JSContext* cx, JSObject* global) : global_(cx, global), handler_(cx) {}

 private:
  // The error of a failed evaluation or call under `code`, settling a memory overrun.
  errors::Error Failed(ScriptThread& thread, int64_t code);

  JS::PersistentRootedObject global_;
  JS::PersistentRootedValue handler_;  // undefined until a script with a handler was loaded
  std::string digest_;                 // digest of the script last loaded
  bool discarded_ = false;
};

// The response errors of the runner, status 400: `text` wrapped under `code` with an empty
// message, and the missing-handler error.
errors::Error ScriptError(int64_t code, std::string text);
errors::Error NoHandlerError();

}  // namespace script
