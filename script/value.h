// Conversions between host values (JSON) and interpreter values, and the text of a pending
// exception. Every function runs on the thread of `cx`, inside the realm of the values.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "script/js.h"

namespace script {

// Builds the interpreter value of a host value: maps become objects, lists arrays, texts strings,
// numbers numbers, booleans booleans, null null. Fails with a pending exception, among others for
// lists and maps nested deeper than base::JSONMaxDepth() ("JSON nesting deeper than N levels").
bool ToJsValue(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out);

// Exports an interpreter value as a host value: undefined and null become null, numbers with a
// whole value integers, other numbers floats, strings texts; objects and arrays take their JSON
// form (so dates become texts and functions vanish). Fails with a pending exception: a cycle, or
// lists and maps nested deeper than base::JSONMaxDepth() ("JSON nesting deeper than N levels").
bool FromJsValue(JSContext* cx, JS::HandleValue value, nlohmann::json& out);

// A string built from UTF-8 text; null with a pending exception on malformed text.
JSString* NewString(JSContext* cx, std::string_view utf8);
// The UTF-8 text of a string; false with a pending exception on failure.
bool StringText(JSContext* cx, JS::HandleString str, std::string& out);
// The text of any value as String(value) gives it.
bool ValueText(JSContext* cx, JS::HandleValue value, std::string& out);
// JSON.stringify(value); `out` stays empty when the value has no JSON form (undefined, a function).
bool JsonText(JSContext* cx, JS::HandleValue value, std::string& out);

// Clears the pending exception and describes it: "Error: text at file:line:column". Returns ""
// when no exception is pending (an uncatchable termination).
std::string TakeExceptionText(JSContext* cx);

}  // namespace script
