// The libraries of an interpreter, run on first use. A new global gets, for every name a library
// provides (its own global and the short names bound to it), an accessor; the first read of any
// of them runs that library from its compiled program, binds its names as plain values and
// registers its module for `require`. An assignment replaces the accessor with the value, as it
// would replace the value, and the library's later load leaves that name alone.
#include "script/libraries.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "script/engine.h"
#include "script/script_thread.h"

namespace script {
namespace {

// A name a library provides: the global the library itself sets, or a short name bound after it
// ran to that global or to one of its properties ("Buffer" is the buffer module's class).
struct Name {
  const char* name;
  size_t library;        // index into kLibraries
  const char* property;  // "" for the library's global itself
};
constexpr std::array<Name, 11> kNames = {{
    {"Buffer", 0, "Buffer"},
    {"lodash", 1, ""},
    {"_", 1, ""},
    {"cryptoJs", 2, ""},
    {"CryptoJS", 2, ""},
    {"moment", 3, ""},
    {"xmlJs", 4, ""},
    {"formulajsformulajs", 5, ""},
    {"formulajs", 5, ""},
    {"iconvLite", 6, ""},
    {"iconv", 6, ""},
}};

// The module names `require` knows, per library.
constexpr std::array<const char*, 7> kModuleNames = {
    "buffer", "lodash", "crypto-js", "moment", "xml-js", "@formulajs/formulajs", "iconv-lite"};
static_assert(kModuleNames.size() == kLibraries.size());

// Reserved slots of the global: the modules object, and the bit set of names whose accessor is
// still in place (bit i for kNames[i]).
constexpr size_t kModulesSlot = JSCLASS_GLOBAL_SLOT_COUNT;
constexpr size_t kPendingSlot = JSCLASS_GLOBAL_SLOT_COUNT + 1;

uint32_t Pending(JSObject* global) {
  JS::Value v = JS::GetReservedSlot(global, kPendingSlot);
  return v.isInt32() ? static_cast<uint32_t>(v.toInt32()) : 0;
}
void SetPending(JSObject* global, uint32_t bits) {
  JS::SetReservedSlot(global, kPendingSlot, JS::Int32Value(static_cast<int32_t>(bits)));
}

bool DefineValue(JSContext* cx, JS::HandleObject global, const char* name, JS::HandleValue v) {
  return JS_DeleteProperty(cx, global, name) &&
         JS_DefineProperty(cx, global, name, v, JSPROP_ENUMERATE);
}

std::atomic<int> g_runs{0};

// Runs library `index` in the current global; `module` is the global it set.
bool RunLibrary(JSContext* cx, JS::HandleObject global, size_t index,
                JS::MutableHandleValue module) {
  const Library& library = kLibraries[index];
  auto* thread = static_cast<ScriptThread*>(JS_GetContextPrivate(cx));
  JS::CompileOptions compile(cx);
  LibraryOptions(compile, library);
  JS::InstantiateOptions instantiate(compile);
  JS::RootedScript program(
      cx, JS::InstantiateGlobalStencil(cx, instantiate, thread->libraries()[index].get()));
  g_runs.fetch_add(1, std::memory_order_relaxed);
  return program && JS_ExecuteScript(cx, program, module) &&
         JS_GetProperty(cx, global, library.global, module);
}

bool LoadLibrary(JSContext* cx, JS::HandleObject global, size_t index);

// Runs library `index` seeing the globals as they stood when every library ran at start, one
// after the other, before any name was bound: the buffer module ran first, and `Buffer` was that
// module (lodash, for one, looks at it as it starts).
bool RunAsPreloaded(JSContext* cx, JS::HandleObject global, size_t index,
                    JS::MutableHandleValue module) {
  if (index == 0) return RunLibrary(cx, global, index, module);
  constexpr const char* kBuffer = "Buffer";
  if (!LoadLibrary(cx, global, 0)) return false;
  JS::RootedObject modules(cx, &JS::GetReservedSlot(global, kModulesSlot).toObject());
  bool present = false;
  JS::RootedValue saved(cx), buffer(cx);
  if (!JS_HasOwnProperty(cx, global, kBuffer, &present) ||
      (present && !JS_GetProperty(cx, global, kBuffer, &saved)) ||
      !JS_GetProperty(cx, modules, kModuleNames[0], &buffer) ||
      !DefineValue(cx, global, kBuffer, buffer)) {
    return false;
  }
  bool ran = RunLibrary(cx, global, index, module);
  bool restored =
      present ? DefineValue(cx, global, kBuffer, saved) : JS_DeleteProperty(cx, global, kBuffer);
  return ran && restored;
}

// The value a name of a library is bound to: the library's global or one of its properties.
bool BoundValue(JSContext* cx, const Name& name, JS::HandleValue module,
                JS::MutableHandleValue out) {
  out.set(module);
  if (!*name.property) return true;
  JS::RootedObject source(cx, JS::ToObject(cx, module));
  return source && JS_GetProperty(cx, source, name.property, out);
}

// Runs library `index` unless it ran already in this global, registers its module and binds its
// names. What the script did to a name before the library ran stands, as it would had the
// library run first: an assigned value stays, a deleted name stays deleted.
bool LoadLibrary(JSContext* cx, JS::HandleObject global, size_t index) {
  JS::RootedObject modules(cx, &JS::GetReservedSlot(global, kModulesSlot).toObject());
  bool loaded = false;
  if (!JS_HasProperty(cx, modules, kModuleNames[index], &loaded)) return false;
  if (loaded) return true;
  const uint32_t pending = Pending(global);
  enum class Before { kAccessor, kAssigned, kDeleted };
  std::array<Before, kNames.size()> before{};
  JS::RootedValueVector assigned(cx);  // in name order, for the kAssigned names
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].library != index) continue;
    bool present = false;
    if (!JS_HasOwnProperty(cx, global, kNames[i].name, &present)) return false;
    JS::RootedValue v(cx);
    if (!present) {
      before[i] = Before::kDeleted;
    } else if (pending & (1u << i)) {
      // The library sets its own global: the accessor goes first so that it sets a plain value.
      before[i] = Before::kAccessor;
      if (!JS_DeleteProperty(cx, global, kNames[i].name)) return false;
    } else {
      before[i] = Before::kAssigned;
      if (!JS_GetProperty(cx, global, kNames[i].name, &v) || !assigned.append(v)) return false;
    }
  }
  JS::RootedValue module(cx);
  if (!RunAsPreloaded(cx, global, index, &module) ||
      !JS_DefineProperty(cx, modules, kModuleNames[index], module, JSPROP_ENUMERATE)) {
    return false;
  }
  size_t next = 0;
  uint32_t done = 0;
  JS::RootedValue v(cx);
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].library != index) continue;
    done |= 1u << i;
    bool ok =
        before[i] == Before::kDeleted ? JS_DeleteProperty(cx, global, kNames[i].name)
        : before[i] == Before::kAssigned
            ? DefineValue(cx, global, kNames[i].name, assigned[next++])
            : BoundValue(cx, kNames[i], module, &v) && DefineValue(cx, global, kNames[i].name, v);
    if (!ok) return false;
  }
  SetPending(global, Pending(global) & ~done);
  return true;
}

template <size_t I>
bool LazyGet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  return LoadLibrary(cx, global, kNames[I].library) &&
         JS_GetProperty(cx, global, kNames[I].name, args.rval());
}

template <size_t I>
bool LazySet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue v(cx, args.get(0));
  if (!DefineValue(cx, global, kNames[I].name, v)) return false;
  SetPending(global, Pending(global) & ~(1u << I));
  args.rval().setUndefined();
  return true;
}

template <size_t... I>
constexpr auto Natives(std::index_sequence<I...>) {
  return std::array<std::pair<JSNative, JSNative>, sizeof...(I)>{
      std::pair<JSNative, JSNative>{LazyGet<I>, LazySet<I>}...};
}
constexpr auto kNatives = Natives(std::make_index_sequence<kNames.size()>{});

}  // namespace

int LibraryRuns() { return g_runs.load(); }

bool InstallLibraries(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject modules(cx, JS_NewPlainObject(cx));
  if (!modules) return false;
  JS::RootedValue console(cx);
  if (!JS_GetProperty(cx, global, "console", &console) ||
      !JS_DefineProperty(cx, modules, "console", console, JSPROP_ENUMERATE)) {
    return false;
  }
  JS::SetReservedSlot(global, kModulesSlot, JS::ObjectValue(*modules));
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!JS_DefineProperty(cx, global, kNames[i].name, kNatives[i].first, kNatives[i].second,
                           JSPROP_ENUMERATE)) {
      return false;
    }
  }
  SetPending(global, (1u << kNames.size()) - 1);
  return true;
}

bool LoadAllLibraries(JSContext* cx, JS::HandleObject global) {
  for (size_t i = 0; i < kLibraries.size(); ++i) {
    if (!LoadLibrary(cx, global, i)) return false;
  }
  return true;
}

bool RequireModule(JSContext* cx, const std::string& name, JS::MutableHandleValue out,
                   bool* found) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  for (size_t i = 0; i < kModuleNames.size(); ++i) {
    if (name == kModuleNames[i] && !LoadLibrary(cx, global, i)) return false;
  }
  JS::RootedObject modules(cx, &JS::GetReservedSlot(global, kModulesSlot).toObject());
  JS::RootedString key(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(name.data(), name.size())));
  JS::RootedId id(cx);
  if (!key || !JS_StringToId(cx, key, &id) || !JS_HasOwnPropertyById(cx, modules, id, found)) {
    return false;
  }
  return !*found || JS_GetPropertyById(cx, modules, id, out);
}

}  // namespace script
