// Merging, ENC(...) decoding and key lookup on settings trees.
#include "service/config/tree.h"

#include <array>
#include <cstdint>

namespace config {
namespace {

// Changes and searches settings trees in place. MergeTree and SetPath turn whatever stands in the
// way into a map instead of failing, so the later write wins. DecodeEncodedValues walks down to
// the texts and hands the inside of each ENC(...) to DecodeBase64Lenient, which gives back a
// shortened result rather than an error. FindKey only reads, falling back on EqualFoldASCII when
// no key matches exactly.
constexpr std::string_view kEncPrefix = "ENC(";
constexpr std::string_view kEncSuffix = ")";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' lands here as well; the decoder tells padding from a bad character itself.
  return -1;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Appends the first `count` bytes of the 24-bit group `sextets`.
void EmitGroup(const std::array<uint32_t, 4>& sextets, int count, std::string& out) {
  // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
  uint32_t v = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, count);
}

}  // namespace

void MergeTree(Tree& dst, const Tree& src) {
  if (!src.is_object()) {
    dst = src;
    return;
  }
  if (!dst.is_object()) dst = Tree::object();
  for (const auto& [key, value] : src.items()) {
    auto it = dst.find(key);
    // Only two maps are joined: {"a":{"x":1,"y":2}} with {"a":{"y":3}} gives x 1 and y 3. Lists
    // are replaced whole, and a null in `src` also overwrites.
    if (it != dst.end() && it->is_object() && value.is_object()) {
      MergeTree(*it, value);
    } else {
      dst[key] = value;
    }
  }
}

void SetPath(Tree& root, const std::vector<std::string>& path, Tree value) {
  Tree* node = &root;
  for (const auto& key : path) {
    if (!node->is_object()) *node = Tree::object();
    // A missing key is inserted as null, which the next pass turns into a map. With an empty path
    // the loop does not run and the value replaces the root.
    node = &(*node)[key];
  }
  *node = std::move(value);
}

std::string DecodeBase64Lenient(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (;;) {
    std::array<uint32_t, 4> sextets{};
    for (int j = 0; j < 4; ++j) {
      while (i < text.size() && IsLineBreak(text[i])) ++i;
      // The end of the text is clean only between groups; a cut group yields nothing.
      if (i == text.size()) return out;
      char c = text[i++];
      int v = Base64Value(c);
      if (v >= 0) {
        sextets[j] = static_cast<uint32_t>(v);
        continue;
      }
      // A single six-bit value cannot fill a byte, so '=' in the first two places is an error, not
      // padding. At place j the group holds j - 1 whole bytes: "TQ==" stops at j = 2 and yields
      // the one byte "M".
      if (c != '=' || j < 2) return out;
      if (j == 2) {  // "xx==": the second '=' must follow
        while (i < text.size() && IsLineBreak(text[i])) ++i;
        if (i == text.size() || text[i] != '=') return out;
      }
      // Padding ends the data: the group counts, whatever follows does not.
      EmitGroup(sextets, j - 1, out);
      return out;
    }
    EmitGroup(sextets, 3, out);
  }
}

void DecodeEncodedValues(Tree& tree) {
  if (tree.is_object() || tree.is_array()) {
    for (auto& child : tree) DecodeEncodedValues(child);
    return;
  }
  if (!tree.is_string()) return;
  const std::string& text = tree.get_ref<const std::string&>();
  if (text.size() < kEncPrefix.size() + kEncSuffix.size() || !text.starts_with(kEncPrefix) ||
      !text.ends_with(kEncSuffix)) {
    return;
  }
  std::string_view inner(text);
  inner = inner.substr(kEncPrefix.size(), inner.size() - kEncPrefix.size() - kEncSuffix.size());
  // `inner` points into the text held by `tree`; the decoder returns a new string before the
  // assignment replaces that text. The result is not examined again, so an ENC(...) inside it
  // stays as it is.
  tree = DecodeBase64Lenient(inner);
}

// Only A to Z are folded, independent of the locale; other bytes, such as those of UTF-8 letters,
// must be identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Tree* FindKey(const Tree& node, std::string_view name) {
  if (!node.is_object()) return nullptr;
  const Tree* folded = nullptr;
  for (const auto& [key, value] : node.items()) {
    // An exact match wins even after a folded one: with keys "port" and "Port", the name "Port"
    // finds the second. The pointer refers into `node` and lasts only while that member does.
    if (key == name) return &value;
    if (folded == nullptr && EqualFoldASCII(key, name)) folded = &value;
  }
  return folded;
}

}  // namespace config
