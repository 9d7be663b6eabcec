// The engine side of an interpreter: building it, evaluating scripts, calling the handler.
#include "script/interpreter.h"

#include <string>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "script/host.h"
#include "script/libraries.h"
#include "script/script_thread.h"
#include "script/value.h"

namespace script {
namespace {

// The global binding `handler` when it is a function, else undefined. A `const handler` is a
// binding of the global scope, not a property of the global object, so it is read by evaluating.
bool ReadHandler(JSContext* cx, JS::MutableHandleValue out) {
  static constexpr char kExpr[] = "typeof handler === 'function' ? handler : undefined";
  JS::CompileOptions options(cx);
  options.setFileAndLine("handler", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  return source.init(cx, kExpr, sizeof kExpr - 1, JS::SourceOwnership::Borrowed) &&
         JS::Evaluate(cx, options, source, out);
}

}  // namespace

errors::Error ScriptError(int64_t code, std::string text) {
  return errors::WrapResponseWithField(errors::Error::New(std::move(text)), 400, "", code,
                                       nlohmann::json(), "");
}

errors::Error NoHandlerError() {
  return errors::New400Response(errors::kCodeScriptNoHandler, errors::kMsgScriptNoHandler);
}

errors::Result<std::unique_ptr<Interpreter>> Interpreter::New(ScriptThread& thread) {
  JSContext* cx = thread.cx();
  JS::RealmOptions options;
  // A zone of its own, so that what the interpreter holds can be measured and bounded alone.
  options.creationOptions().setNewCompartmentAndZone();
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, InterpreterGlobalClass(), nullptr,
                                                 JS::DontFireOnNewGlobalHook, options));
  if (!global) return errors::Fail(ScriptError(errors::kCodeScriptSetGlobal, thread.FailureText()));
  JSAutoRealm realm(cx, global);
  JS::RootedObject state(cx, JS_NewPlainObject(cx));
  if (!state || !JS_DefineProperty(cx, global, "_state", state, JSPROP_ENUMERATE) ||
      !InstallHostGlobals(cx, global)) {
    return errors::Fail(ScriptError(errors::kCodeScriptSetGlobal, thread.FailureText()));
  }
  if (!InstallLibraries(cx, global) || !thread.RunJobs()) {
    return errors::Fail(ScriptError(errors::kCodeScriptSetGlobal, thread.FailureText()));
  }
  return std::make_unique<Interpreter>(cx, global);
}

errors::Status Interpreter::Load(ScriptThread& thread, std::string_view script,
                                 const std::string& digest) {
  if (digest == digest_) return {};
  JSContext* cx = thread.cx();
  JSAutoRealm realm(cx, global_);
  JS::CompileOptions options(cx);
  options.setFileAndLine("script", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  JS::RootedValue ignored(cx);
  // The promise jobs the script queued run now, within the evaluation's time and memory bounds.
  if (!source.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, options, source, &ignored) || !thread.RunJobs() ||
      !thread.CheckMemory(global_)) {
    return errors::Fail(Failed(thread, errors::kCodeScriptEval));
  }
  JS::RootedValue handler(cx);
  if (!ReadHandler(cx, &handler) || !handler.isObject()) {
    JS_ClearPendingException(cx);
    return errors::Fail(NoHandlerError());
  }
  handler_ = handler;
  digest_ = digest;
  return {};
}

errors::Result<nlohmann::json> Interpreter::Call(ScriptThread& thread,
                                                 const std::vector<nlohmann::json>& args) {
  if (!handler_.isObject()) return errors::Fail(NoHandlerError());
  JSContext* cx = thread.cx();
  JSAutoRealm realm(cx, global_);
  JS::RootedValueVector argv(cx);
  JS::RootedValue value(cx);
  for (const nlohmann::json& arg : args) {
    if (!ToJsValue(cx, arg, &value) || !argv.append(value)) {
      return errors::Fail(ScriptError(errors::kCodeScriptHandlerThrow, thread.FailureText()));
    }
  }
  JS::RootedValue handler(cx, handler_);
  nlohmann::json out;
  // The result is exported before the promise jobs the call queued run, as the call left it.
  if (!JS::Call(cx, JS::UndefinedHandleValue, handler, JS::HandleValueArray(argv), &value) ||
      !FromJsValue(cx, value, out) || !thread.RunJobs() || !thread.CheckMemory(global_)) {
    return errors::Fail(Failed(thread, errors::kCodeScriptHandlerThrow));
  }
  return out;
}

errors::Error Interpreter::Failed(ScriptThread& thread, int64_t code) {
  std::string text = thread.FailureText();
  if (thread.MemoryExceeded() && !thread.Reclaim(global_)) discarded_ = true;
  return ScriptError(code, std::move(text));
}

errors::Status Interpreter::SetObj(ScriptThread& thread, const std::string& name,
                                   const nlohmann::json& value) {
  JSContext* cx = thread.cx();
  JSAutoRealm realm(cx, global_);
  JS::RootedValue v(cx);
  JS::RootedString key(cx, NewString(cx, name));
  JS::RootedId id(cx);
  if (!key || !JS_StringToId(cx, key, &id) || !ToJsValue(cx, value, &v) ||
      !JS_SetPropertyById(cx, global_, id, v)) {
    return errors::Fail(ScriptError(errors::kCodeScriptSetGlobal, thread.FailureText()));
  }
  return {};
}

}  // namespace script
