// The settings tree every configuration source produces (nested maps, lists and scalars, keys in
// source order) and the operations on it: recursive merging, the ENC(...) decoding of texts and
// the case-insensitive key lookup used when decoding into records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

using Tree = nlohmann::ordered_json;

// Merges `src` into `dst` key by key with exact (case-sensitive) key comparison: where both hold
// a map under a key the maps are merged recursively, otherwise the value of `src` replaces the
// one in `dst`. A `dst` that is not a map becomes an empty map first.
void MergeTree(Tree& dst, const Tree& src);

// Sets the value at `path` (each element one key level), creating maps on the way; a non-map
// found on the way is replaced by a map.
void SetPath(Tree& root, const std::vector<std::string>& path, Tree value);

// Replaces every text of the form ENC(<base64>) anywhere in `tree` (maps and lists walked
// recursively) by the Base64 decoding of what stands between the parentheses.
void DecodeEncodedValues(Tree& tree);

// Standard Base64 (with '=' padding) decoding that never fails: decoding stops at the first
// invalid four-character group and returns what was decoded before it. Line breaks are skipped.
std::string DecodeBase64Lenient(std::string_view text);

// The member of map `node` whose key equals `name`, preferring an exact match over one that
// differs only in ASCII letter case (then the first such key in source order); nullptr when
// there is none or `node` is not a map.
const Tree* FindKey(const Tree& node, std::string_view name);

bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace config
