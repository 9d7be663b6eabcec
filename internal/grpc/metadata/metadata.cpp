// Identity decoding of driver streams.
#include "internal/grpc/metadata/metadata.h"

#include <optional>

#include <fmt/format.h>

namespace metadata {
namespace {

// Turns the metadata of an incoming driver call into the driver's identity, or into the status
// that refuses it. FromIncoming looks up all four values before DecodeHex sees the first, so a
// missing key is reported ahead of a malformed value, whichever keys they are. The first problem
// ends the work, and no partly filled identity is returned. HexDigit yields -1 for a byte that
// isn't a hexadecimal digit, and DecodeHex then words the error through InvalidByte.
int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'": the byte as a code point, quoted when printable.
std::string InvalidByte(unsigned char c) {
  std::string out = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (c >= 0x20 && c < 0x7f) return out + fmt::format(" '{}'", static_cast<char>(c));
  if (c >= 0xa0) {  // Latin-1 letters print as their UTF-8 form
    // Two bytes suffice for code points up to U+00FF: 0xE9 becomes 0xC3 0xA9. Control bytes, 0x7f
    // and 0x80 to 0x9f are reported by code point alone.
    char utf8[3] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), 0};
    return out + fmt::format(" '{}'", utf8);
  }
  return out;
}

// Folds only the ASCII capitals of `key`; `lower` must already be in lower case or it can't match.
bool KeyEquals(grpc::string_ref key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key.data()[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The first non-empty value of `key`; the multimap keeps values of one key in arrival order.
std::optional<std::string_view> Lookup(const ClientMetadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (KeyEquals(k, key)) {
      // An empty first value ends the search, so a later value of the same key isn't considered.
      if (v.empty()) return std::nullopt;
      return std::string_view(v.data(), v.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Writing the bound as i + 1 avoids the unsigned wrap that size() - 1 would give for an empty
  // text, which decodes to an empty string.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(static_cast<unsigned char>(text[i]));
    if (hi < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(text[i])));
    int lo = HexDigit(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(text[i + 1])));
    // The first digit fills the upper four bits: "67" gives 6 << 4 | 7 = 0x67, the letter g.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // One character is left over when the length is odd: "4a6" ends with the odd length error, but
  // "4ag" names the invalid g.
  if (i < text.size()) {
    if (HexDigit(static_cast<unsigned char>(text[i])) < 0) {
      return std::unexpected(InvalidByte(static_cast<unsigned char>(text[i])));
    }
    return std::unexpected(std::string("encoding/hex: odd length hex string"));
  }
  return out;
}

std::expected<entity::MetaData, grpc::Status> FromIncoming(const ClientMetadata& md) {
  if (md.empty())
    return std::unexpected(grpc::Status(grpc::StatusCode::DATA_LOSS, "无法获取元数据"));

  struct Key {
    const char* name;
    std::string entity::MetaData::*field;
    const char* absent;
    const char* invalid;
  };
  // Presence is checked in this order...
  static const Key kPresence[] = {
      {kProjectIdKey, &entity::MetaData::ProjectId, "项目id为空", "项目id,{}"},
      {kDriverIdKey, &entity::MetaData::DriverId, "驱动id为空", "驱动id,{}"},
      {kServiceIdKey, &entity::MetaData::ServiceId, "服务id为空", "服务id,{}"},
      {kDriverNameKey, &entity::MetaData::DriverName, "驱动name为空", "驱动name,{}"},
  };
  // ...and decoding in this one.
  static const int kDecodeOrder[] = {0, 2, 1, 3};

  // These views point into `md` without copying, so they hold only while it is alive and
  // unchanged.
  std::string_view raw[4];
  for (int i = 0; i < 4; ++i) {
    auto v = Lookup(md, kPresence[i].name);
    if (!v) return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, kPresence[i].absent));
    raw[i] = *v;
  }
  entity::MetaData meta;
  // The numbers are rows of kPresence, so 0, 2, 1, 3 decodes project, service, driver and name.
  // Reordering that table changes this order too.
  for (int i : kDecodeOrder) {
    auto decoded = DecodeHex(raw[i]);
    if (!decoded) {
      return std::unexpected(
          grpc::Status(grpc::StatusCode::UNAVAILABLE,
                       fmt::format(fmt::runtime(kPresence[i].invalid), decoded.error())));
    }
    meta.*kPresence[i].field = std::move(*decoded);
  }
  return meta;
}

}  // namespace metadata
