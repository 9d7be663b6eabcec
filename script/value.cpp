// Host value <-> interpreter value conversions, bounded in nesting, and exception texts.
#include "script/value.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/json.h"

namespace script {
namespace {

// Carries values across the boundary between host JSON and the engine in both directions, and
// turns a pending exception into text. Toward the engine, ToJsValue starts a recursive walk at
// depth 0, and each nested list or map is checked against the limit before its object is
// allocated. Back from the engine, simple values are converted directly, while objects and arrays
// are stringified by the engine and parsed again by the host. A failed conversion returns false
// with the exception still pending on `cx`, for TakeExceptionText to collect and clear.
bool ToJsValueAt(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out, int depth);

// Refuses a list or map at nesting `depth` (1 for the outermost) past the process's JSON limit,
// with the text the JSON parser gives for such a document.
bool WithinDepth(JSContext* cx, int depth) {
  int limit = base::JSONMaxDepth();
  // The limit itself is allowed: with a limit of 2, [[1]] passes at depths 1 and 2, while [[[1]]]
  // is refused at depth 3.
  if (depth <= limit) return true;
  JS_ReportErrorASCII(cx, "JSON nesting deeper than %d levels", limit);
  return false;
}

// Appends UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, const char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // The bounds test comes before the look ahead, so a high surrogate ending the buffer falls
    // through to the replacement branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The increment consumes the low
      // half, which would otherwise be replaced as unpaired on the next pass.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 29 into the
      // second.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

bool CollectJson(const char16_t* buf, uint32_t len, void* data) {
  AppendUtf8(*static_cast<std::string*>(data), buf, len);
  return true;
}

// Whole numbers export as integers, as the host reads them.
nlohmann::json NumberJson(double d) {
  // The bound stays just under 2^63, so the cast cannot overflow: 3.0 exports as 3, while 1e19,
  // 2.5 and NaN stay doubles.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    return static_cast<int64_t>(d);
  }
  return d;
}

bool ObjectToJs(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out, int depth) {
  if (!WithinDepth(cx, depth)) return false;
  // Held in a root, as are the item, key and id below, because building members allocates and may
  // trigger a collection that moves or frees unrooted things.
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue item(cx);
  JS::RootedString key(cx);
  JS::RootedId id(cx);
  for (const auto& [name, member] : value.items()) {
    key = NewString(cx, name);
    // Members get this map's own depth; ToJsValueAt adds one only when a member is itself a list
    // or map. Defining the property, rather than assigning it, makes a key such as "__proto__"
    // plain data instead of changing the prototype.
    if (!key || !JS_StringToId(cx, key, &id) || !ToJsValueAt(cx, member, &item, depth) ||
        !JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) {
      return false;
    }
  }
  out.setObject(*obj);
  return true;
}

bool ArrayToJs(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out, int depth) {
  if (!WithinDepth(cx, depth)) return false;
  JS::RootedObject arr(cx, JS::NewArrayObject(cx, value.size()));
  if (!arr) return false;
  JS::RootedValue item(cx);
  for (size_t i = 0; i < value.size(); ++i) {
    if (!ToJsValueAt(cx, value[i], &item, depth) ||
        !JS_DefineElement(cx, arr, static_cast<uint32_t>(i), item, JSPROP_ENUMERATE)) {
      return false;
    }
  }
  out.setObject(*arr);
  return true;
}

// `value` as an interpreter value; `depth` is the nesting of the list or map holding it.
bool ToJsValueAt(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out,
                 int depth) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out.setNull();
      return true;
    case T::boolean:
      out.setBoolean(value.get<bool>());
      return true;
    case T::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out.set(JS::NumberValue(static_cast<double>(value.get<int64_t>())));
      return true;
    case T::number_unsigned:
      out.set(JS::NumberValue(static_cast<double>(value.get<uint64_t>())));
      return true;
    case T::number_float:
      out.set(JS::NumberValue(value.get<double>()));
      return true;
    case T::string: {
      // A raw pointer is enough here, since nothing can collect between creating the string and
      // storing it in `out`.
      JSString* str = NewString(cx, value.get_ref<const std::string&>());
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case T::array:
      return ArrayToJs(cx, value, out, depth + 1);
    case T::object:
      return ObjectToJs(cx, value, out, depth + 1);
    case T::binary:
      break;
  }
  JS_ReportErrorASCII(cx, "binary values cannot be passed to a script");
  return false;
}

}  // namespace

JSString* NewString(JSContext* cx, std::string_view utf8) {
  // The length is passed explicitly, so the text needs no terminator and may contain null
  // characters.
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
}

bool StringText(JSContext* cx, JS::HandleString str, std::string& out) {
  // Concatenated strings may be stored in pieces; flattening them can allocate, and therefore
  // fail.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  out.resize(JS::GetDeflatedUTF8StringLength(linear));
  JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  return true;
}

bool ValueText(JSContext* cx, JS::HandleValue value, std::string& out) {
  // For an object this may run script code, such as its own toString.
  JS::RootedString str(cx, JS::ToString(cx, value));
  return str && StringText(cx, str, out);
}

bool JsonText(JSContext* cx, JS::HandleValue value, std::string& out) {
  // CollectJson appends, so text left from an earlier use must go first.
  out.clear();
  JS::RootedValue v(cx, value);
  return JS_Stringify(cx, &v, nullptr, JS::NullHandleValue, CollectJson, &out);
}

bool ToJsValue(JSContext* cx, const nlohmann::json& value, JS::MutableHandleValue out) {
  return ToJsValueAt(cx, value, out, 0);
}

bool FromJsValue(JSContext* cx, JS::HandleValue value, nlohmann::json& out) {
  if (value.isNullOrUndefined() || value.isSymbol()) {
    out = nullptr;
  } else if (value.isBoolean()) {
    out = value.toBoolean();
  } else if (value.isInt32()) {
    // The engine holds numbers as either int32 or double; whole doubles become integers through
    // NumberJson.
    out = value.toInt32();
  } else if (value.isDouble()) {
    out = NumberJson(value.toDouble());
  } else if (value.isString()) {
    JS::RootedString str(cx, value.toString());
    std::string text;
    if (!StringText(cx, str, text)) return false;
    out = std::move(text);
  } else if (value.isBigInt()) {
    // No JSON form; exported as its decimal text.
    std::string text;
    if (!ValueText(cx, value, text)) return false;
    out = std::move(text);
  } else {
    // The engine's JSON.stringify bounds its own recursion (a throw, not a crash); reading the
    // text back refuses what is nested deeper than the process's JSON limit.
    std::string text;
    if (!JsonText(cx, value, text)) return false;
    if (text.empty()) {
      out = nullptr;
      return true;
    }
    auto parsed = base::ParseJSON(text);
    if (!parsed) {
      // The text is passed as an argument, so a percent sign in it is not read as a format.
      JS_ReportErrorUTF8(cx, "%s", parsed.error().Text().c_str());
      return false;
    }
    out = std::move(*parsed);
  }
  return true;
}

std::string TakeExceptionText(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return "";
  JS::ExceptionStack exn(cx);
  // Taking the exception also clears it, leaving the engine free for the calls below while `exn`
  // keeps value and stack.
  if (!JS::StealPendingExceptionStack(cx, &exn)) {
    JS_ClearPendingException(cx);
    return "unknown exception";
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, exn, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown exception";
  }
  std::string text;
  // Objects are kept away from ValueText, which could run their script code; they take the
  // report's text.
  if (!exn.exception().isObject() && ValueText(cx, exn.exception(), text)) {
    // A thrown primitive: its own text rather than "uncaught exception: ...".
  } else if (const char* s = report.toStringResult().c_str()) {
    text = s;
  }
  // ValueText may itself have failed and left a new exception, which must not leak into the
  // caller's next engine call.
  JS_ClearPendingException(cx);
  if (const JSErrorReport* r = report.report(); r && r->filename) {
    text += fmt::format(" at {}:{}:{}", r->filename, r->lineno, r->column + 1);
  }
  return text;
}

}  // namespace script
