// Host globals: console, apilib.SleepMill, require, crypto.getRandomValues.
#include "script/host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

#include <openssl/rand.h>

#include "logger/plain.h"
#include "script/libraries.h"
#include "script/script_thread.h"
#include "script/value.h"

namespace script {
namespace {

// Class of each interpreter's global. Beyond the engine's own slots it reserves kLibrarySlots
// more, where script/libraries.cpp keeps the modules object and the bit set of names whose
// accessor is still in place.
const JSClass kGlobalClass = {"Global",
                              JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(kLibrarySlots),
                              &JS::DefaultGlobalClassOps,
                              nullptr,
                              nullptr,
                              nullptr};

// One argument for console output: strings as they are, objects in their JSON form.
bool ArgText(JSContext* cx, JS::HandleValue v, std::string& out) {
  // Functions skip the JSON form and are printed through ValueText, as primitives are.
  if (v.isObject() && !JS_ObjectIsFunction(&v.toObject())) {
    if (JsonText(cx, v, out) && !out.empty()) return true;
    JS_ClearPendingException(cx);  // a cycle: fall back to String(value)
  }
  return ValueText(cx, v, out);
}

// The directive `d` of a format string applied to `v`; false with an exception pending.
bool Directive(JSContext* cx, char d, JS::HandleValue v, std::string& out) {
  // `%s` takes the value's text and `%j`, `%o`, `%O` share ArgText; the rest convert to a number
  // first, so 3.7 prints as 3.7 under `%d` and `%f` but as 3 under `%i`. A value that refuses the
  // conversion, such as a symbol, leaves its exception pending.
  std::string text;
  if (d == 's') return ValueText(cx, v, out);
  if (d == 'j' || d == 'o' || d == 'O') return ArgText(cx, v, out);
  double n = 0;
  if (!JS::ToNumber(cx, v, &n)) return false;
  if (d == 'i') n = std::trunc(n);
  JS::RootedValue num(cx, JS::NumberValue(n));
  return ValueText(cx, num, out);
}

// Formats console arguments into one line the way console.log does: "%s %d %i %f %j %o %O %%"
// directives in a leading string, the remaining arguments appended after blanks.
bool FormatLine(JSContext* cx, const JS::CallArgs& args, std::string& line) {
  unsigned next = 0;
  if (args.length() > 0 && args[0].isString()) {
    JS::RootedString fmt_str(cx, args[0].toString());
    std::string format;
    if (!StringText(cx, fmt_str, format)) return false;
    // The format string is argument 0 and is consumed here, so directives draw from argument 1 on.
    next = 1;
    for (size_t i = 0; i < format.size(); ++i) {
      char d = i + 1 < format.size() ? format[i + 1] : 0;
      // A `%` stays literal when it ends the string, precedes an unknown letter or has no argument
      // left: "%s %s" with only "a" gives "a %s". `%%` needs no argument and collapses even when
      // none is left.
      if (format[i] != '%' || std::string_view("sdifjoO%").find(d) == std::string_view::npos ||
          d == 0 || (d != '%' && next >= args.length())) {
        line.push_back(format[i]);
        continue;
      }
      ++i;
      if (d == '%') {
        line.push_back('%');
        continue;
      }
      std::string text;
      if (!Directive(cx, d, args[next++], text)) return false;
      line += text;
    }
  }
  for (; next < args.length(); ++next) {
    std::string text;
    if (!ArgText(cx, args[next], text)) return false;
    // Only the very first argument goes without a blank. An empty format string still counts as
    // printed, so ("", 5) gives " 5" while (1, 2) gives "1 2".
    if (!line.empty() || next > 0) line.push_back(' ');
    line += text;
  }
  return true;
}

// Shared by log, warn and error, so the output does not tell them apart. If converting an argument
// throws, nothing is printed and the script sees the exception.
bool ConsolePrint(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string line;
  if (!FormatLine(cx, args, line)) return false;
  logger::PrintPlain(line);
  args.rval().setUndefined();
  return true;
}

bool SleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (args.length() > 0 && !JS::ToNumber(cx, args[0], &ms)) return false;
  args.rval().setUndefined();
  // Written as a negated comparison so that NaN, which fails every comparison, returns at once
  // like zero and negative values.
  if (!(ms > 0)) return true;
  auto* thread = static_cast<ScriptThread*>(JS_GetContextPrivate(cx));
  // Returning false without an exception ends the script, as an interrupt does.
  auto pause = std::chrono::duration<double, std::milli>(std::min(ms, 1e9));  // 11 days at most
  // The cap above also keeps Infinity out of this cast: 1e9 ms is 1e15 ns, which fits the integer
  // nanosecond count.
  return thread->SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(pause));
}

bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string name;
  JS::RootedValue arg(cx, args.get(0));
  if (!ValueText(cx, arg, name)) return false;
  bool found = false;
  // False here means the lookup or the library's first run failed, and that failure is passed on
  // as it is. An unknown name instead succeeds with `found` still false and gets the error below.
  if (!RequireModule(cx, name, args.rval(), &found)) return false;
  if (found) return true;
  JS_ReportErrorUTF8(cx, "Invalid module \"%s\"", name.c_str());
  return false;
}

bool GetRandomValues(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* view = args.get(0).isObject() ? &args[0].toObject() : nullptr;
  // A DataView or plain array is refused as well as the floating-point views; `view` is null for a
  // missing or non-object argument, so that test must come first.
  if (!view || !JS_IsTypedArrayObject(view) ||
      JS::Scalar::isFloatingType(JS_GetArrayBufferViewType(view))) {
    JS_ReportErrorASCII(cx, "getRandomValues needs an integer typed array");
    return false;
  }
  {
    // `data` points straight into the array's storage, which a collection could move, so the
    // pointer must not outlive this block.
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    auto* data = static_cast<unsigned char*>(JS_GetArrayBufferViewData(view, &shared, nogc));
    // Length in bytes, not elements: a Uint32Array of 4 gets 16 random bytes.
    size_t len = JS_GetArrayBufferViewByteLength(view);
    if (len > 0 && RAND_bytes(data, static_cast<int>(len)) != 1) {
      JS_ReportErrorASCII(cx, "no random bytes available");
      return false;
    }
  }
  // The caller gets back the same array it passed in, now filled.
  args.rval().set(args[0]);
  return true;
}

// Returns null on failure. The result is an unrooted pointer, so callers must root it before
// anything else can allocate.
JSObject* NewHostObject(JSContext* cx, JS::HandleObject global, const char* name) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj || !JS_DefineProperty(cx, global, name, obj, JSPROP_ENUMERATE)) return nullptr;
  return obj;
}

}  // namespace

const JSClass* InterpreterGlobalClass() { return &kGlobalClass; }

// Must run before InstallLibraries, which reads `console` from the global to register it as a
// module for `require`.
bool InstallHostGlobals(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject console(cx, NewHostObject(cx, global, "console"));
  JS::RootedObject crypto(cx, NewHostObject(cx, global, "crypto"));
  JS::RootedObject apilib(cx, NewHostObject(cx, global, "apilib"));
  return console && crypto && apilib &&
         JS_DefineFunction(cx, apilib, "SleepMill", SleepMill, 1, JSPROP_ENUMERATE) &&
         JS_DefineFunction(cx, console, "log", ConsolePrint, 0, JSPROP_ENUMERATE) &&
         JS_DefineFunction(cx, console, "warn", ConsolePrint, 0, JSPROP_ENUMERATE) &&
         JS_DefineFunction(cx, console, "error", ConsolePrint, 0, JSPROP_ENUMERATE) &&
         JS_DefineFunction(cx, crypto, "getRandomValues", GetRandomValues, 1, 0) &&
         JS_DefineFunction(cx, global, "require", Require, 1, JSPROP_ENUMERATE);
}

}  // namespace script
