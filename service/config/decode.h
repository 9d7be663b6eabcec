// Decoding a settings tree into a record. Keys match field names without regard to ASCII case
// (an exact match wins); keys that match no field are ignored; an absent or null value leaves
// the field as it is. Conversions:
//   text field      <- text; a number or flag is written as text
//   integer field   <- whole number, or decimal text ("" is 0)
//   unsigned field  <- non-negative whole number, or decimal text ("" is 0)
//   flag field      <- true/false, or text 1 t T TRUE true True / 0 f F FALSE false False ("" is
//                      false)
//   list of texts   <- list of scalars; text split at every comma ("" is the empty list); another
//                      single scalar becomes a one-element list
//   map of texts    <- map of scalars; "" is the empty map
//   section         <- map; "" leaves the section as it is
//   list of sections <- list of maps; a single map is a one-element list
//   map of sections <- map of maps
//   raw tree        <- anything
// Anything else fails with the field's path, e.g. "App.Etcd.DialTimeout: cannot decode text
// \"5s\" into an integer". Values are quoted only for scalar targets, never for secrets.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "service/config/tree.h"

namespace config {

class Decoder;

// A record whose fields are listed by a `Fields(visitor, record)` overload.
template <typename S>
concept Section = requires(Decoder& d, S& s) {
  Fields(d, s);
};

errors::Status DecodeValue(const Tree& node, std::string& out, const std::string& path);
errors::Status DecodeValue(const Tree& node, int64_t& out, const std::string& path);
errors::Status DecodeValue(const Tree& node, uint64_t& out, const std::string& path);
errors::Status DecodeValue(const Tree& node, bool& out, const std::string& path);
errors::Status DecodeValue(const Tree& node, std::vector<std::string>& out,
                           const std::string& path);
errors::Status DecodeValue(const Tree& node, std::map<std::string, std::string>& out,
                           const std::string& path);
errors::Status DecodeValue(const Tree& node, Tree& out, const std::string& path);
template <Section S>
errors::Status DecodeValue(const Tree& node, S& out, const std::string& path);
template <Section S>
errors::Status DecodeValue(const Tree& node, std::vector<S>& out, const std::string& path);
template <Section S>
errors::Status DecodeValue(const Tree& node, std::map<std::string, S>& out,
                           const std::string& path);

// "<path>: cannot decode <what node is> into <want>".
errors::Error DecodeError(const std::string& path, const Tree& node, std::string_view want,
                          bool quoteValue);
std::string JoinPath(const std::string& parent, std::string_view name);

// Visits the fields of one section of the tree.
class Decoder {
 public:
  Decoder(const Tree& node, std::string path) : node_(node), path_(std::move(path)) {}

  template <typename T>
  void operator()(std::string_view name, T& field) {
    if (!status_) return;
    const Tree* child = FindKey(node_, name);
    if (child == nullptr || child->is_null()) return;
    status_ = DecodeValue(*child, field, JoinPath(path_, name));
  }

  errors::Status Status() const { return status_; }

 private:
  const Tree& node_;
  std::string path_;
  errors::Status status_;
};

template <Section S>
errors::Status DecodeValue(const Tree& node, S& out, const std::string& path) {
  if (node.is_string() && node.get_ref<const std::string&>().empty()) return {};
  if (!node.is_object()) return errors::Fail(DecodeError(path, node, "a section", false));
  Decoder decoder(node, path);
  Fields(decoder, out);
  return decoder.Status();
}

template <Section S>
errors::Status DecodeValue(const Tree& node, std::vector<S>& out, const std::string& path) {
  if (node.is_string() && node.get_ref<const std::string&>().empty()) {
    out.clear();
    return {};
  }
  if (node.is_object()) return DecodeValue(Tree::array({node}), out, path);
  if (!node.is_array()) return errors::Fail(DecodeError(path, node, "a list of sections", false));
  std::vector<S> list(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    if (node[i].is_null()) continue;
    auto st = DecodeValue(node[i], list[i], path + "[" + std::to_string(i) + "]");
    if (!st) return st;
  }
  out = std::move(list);
  return {};
}

template <Section S>
errors::Status DecodeValue(const Tree& node, std::map<std::string, S>& out,
                           const std::string& path) {
  if (node.is_string() && node.get_ref<const std::string&>().empty()) {
    out.clear();
    return {};
  }
  if (!node.is_object()) return errors::Fail(DecodeError(path, node, "a map of sections", false));
  std::map<std::string, S> map;
  for (const auto& [key, value] : node.items()) {
    S entry{};
    if (!value.is_null()) {
      auto st = DecodeValue(value, entry, JoinPath(path, key));
      if (!st) return st;
    }
    map[key] = std::move(entry);
  }
  out = std::move(map);
  return {};
}

// Decodes the map `root` into `target` (a record with a Fields overload).
template <Section T>
errors::Status Decode(const Tree& root, T& target) {
  return DecodeValue(root, target, "");
}

}  // namespace config
