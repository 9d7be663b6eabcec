// Conversions of settings-tree scalars into the field types of records.
#include "service/config/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace config {
namespace {

// Turns one node of the settings tree into one field value, with an overload per target type
// chosen by the Decoder's call. Both integer targets share DecodeInteger, while the text, list and
// map targets share ScalarText. Each overload assigns its target only once the whole node has been
// accepted, so a failed conversion leaves that field as it was. Failures are built by DecodeError
// from the field's path, a description of the node and the wanted type.
bool EmptyText(const Tree& node) {
  return node.is_string() && node.get_ref<const std::string&>().empty();
}

// Texts as they are, numbers and flags as their JSON text.
std::string ScalarText(const Tree& node) {
  if (node.is_string()) return node.get<std::string>();
  return node.dump();
}

// Maps and lists are described by kind alone; quoteValue affects only texts, flags and numbers.
// Callers whose target may hold a secret pass false, so the value stays out of the message.
std::string Describe(const Tree& node, bool quoteValue) {
  switch (node.type()) {
    case Tree::value_t::object:
      return "a map";
    case Tree::value_t::array:
      return "a list";
    case Tree::value_t::string:
      // A document may hold any bytes (YAML and XML are not checked for UTF-8, ENC(...) decodes
      // to anything): invalid UTF-8 is replaced in the message rather than thrown on.
      return quoteValue ? "text " + node.dump(-1, ' ', false, Tree::error_handler_t::replace)
                        : "a text";
    case Tree::value_t::boolean:
      return quoteValue ? "flag " + node.dump() : "a flag";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float:
      return quoteValue ? "number " + node.dump() : "a number";
    default:
      return "null";
  }
}

// Whole decimal number with an optional sign; the whole text must be used.
template <typename Int>
bool ParseDecimal(std::string_view text, Int& out) {
  // std::from_chars accepts a leading minus for signed types but not a plus, so the plus is
  // removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Parsing stops at the first character that does not fit, so 5s yields 5 with end before the s
  // and is refused here. A number out of range sets ec instead.
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename Int>
errors::Status DecodeInteger(const Tree& node, Int& out, const std::string& path,
                             std::string_view want) {
  auto fail = [&] { return errors::Fail(DecodeError(path, node, want, true)); };
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    if (text.empty()) {
      out = 0;
      return {};
    }
    // Parsed into a local because from_chars stores 5 for the text 5s before the trailing s is
    // noticed; out must not change on failure.
    Int value{};
    if (!ParseDecimal(text, value)) return fail();
    out = value;
    return {};
  }
  // is_number_integer() is also true for unsigned nodes, so the second test leaves only signed
  // storage to this branch.
  if (node.is_number_integer() && !node.is_number_unsigned()) {
    int64_t v = node.get<int64_t>();
    if (v < 0 && std::is_unsigned_v<Int>) return fail();
    out = static_cast<Int>(v);
    return {};
  }
  if (node.is_number_unsigned()) {
    uint64_t v = node.get<uint64_t>();
    // For int64_t this refuses anything above 9223372036854775807; for uint64_t it cannot be true.
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return fail();
    out = static_cast<Int>(v);
    return {};
  }
  if (node.is_number_float()) {
    // Whole numbers written with a fraction part (5.0) are accepted, other fractions are not.
    double v = node.get<double>();
    // The upper bound is 2^digits, exclusive: 2^63 for int64_t and 2^64 for uint64_t. The integer
    // maximum would round up to that same power as a double, so comparing with > would let an
    // overflowing cast through. NaN fails the trunc test, and the infinities fail the bounds.
    if (std::trunc(v) != v || v < static_cast<double>(std::numeric_limits<Int>::min()) ||
        v >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) {
      return fail();
    }
    out = static_cast<Int>(v);
    return {};
  }
  return fail();
}

}  // namespace

errors::Error DecodeError(const std::string& path, const Tree& node, std::string_view want,
                          bool quoteValue) {
  // The path is empty only at the root, where Decode starts, so the message names config instead.
  return errors::Error::Newf("{}: cannot decode {} into {}", path.empty() ? "config" : path,
                             Describe(node, quoteValue), want);
}

std::string JoinPath(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return parent + "." + std::string(name);
}

errors::Status DecodeValue(const Tree& node, std::string& out, const std::string& path) {
  if (node.is_object() || node.is_array()) {
    return errors::Fail(DecodeError(path, node, "a text", false));
  }
  out = ScalarText(node);
  return {};
}

errors::Status DecodeValue(const Tree& node, int64_t& out, const std::string& path) {
  return DecodeInteger(node, out, path, "an integer");
}

errors::Status DecodeValue(const Tree& node, uint64_t& out, const std::string& path) {
  return DecodeInteger(node, out, path, "an unsigned integer");
}

errors::Status DecodeValue(const Tree& node, bool& out, const std::string& path) {
  if (node.is_boolean()) {
    out = node.get<bool>();
    return {};
  }
  // Only these exact spellings count: tRUE and yes fail, and so does the number 1, although the
  // text 1 is true.
  if (node.is_string()) {
    const auto& t = node.get_ref<const std::string&>();
    if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" ||
        t == "False") {
      out = false;
      return {};
    }
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      out = true;
      return {};
    }
  }
  return errors::Fail(DecodeError(path, node, "a flag", true));
}

errors::Status DecodeValue(const Tree& node, std::vector<std::string>& out,
                           const std::string& path) {
  std::vector<std::string> list;
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    for (size_t start = 0; !text.empty();) {
      size_t comma = text.find(',', start);
      // Without a further comma, comma is npos and the oversized length is cut at the end of the
      // text. Pieces are not trimmed and empty ones are kept: the text "a, b," gives "a", " b" and
      // "".
      list.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      const Tree& item = node[i];
      if (item.is_object() || item.is_array()) {
        return errors::Fail(
            DecodeError(path + "[" + std::to_string(i) + "]", item, "a text", false));
      }
      // A null item becomes an empty text, so later items keep their positions.
      list.push_back(item.is_null() ? std::string() : ScalarText(item));
    }
  } else if (node.is_object()) {
    return errors::Fail(DecodeError(path, node, "a list of texts", false));
  } else {
    list.push_back(ScalarText(node));
  }
  out = std::move(list);
  return {};
}

errors::Status DecodeValue(const Tree& node, std::map<std::string, std::string>& out,
                           const std::string& path) {
  if (EmptyText(node)) {
    out.clear();
    return {};
  }
  if (!node.is_object()) return errors::Fail(DecodeError(path, node, "a map of texts", false));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : node.items()) {
    if (value.is_object() || value.is_array()) {
      return errors::Fail(DecodeError(JoinPath(path, key), value, "a text", false));
    }
    // As in lists, null becomes an empty text; ScalarText would write it as the word null.
    map[key] = value.is_null() ? std::string() : ScalarText(value);
  }
  out = std::move(map);
  return {};
}

errors::Status DecodeValue(const Tree& node, Tree& out, const std::string& path) {
  out = node;
  return {};
}

}  // namespace config
