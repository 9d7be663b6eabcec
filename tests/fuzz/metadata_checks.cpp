// Properties of a driver stream's identity decoding: hexadecimal decoding is exact (a decoded
// value written as hexadecimal is the input up to letter case, a refused one is no even run of
// hexadecimal digits), an accepted identity written back as metadata decodes to itself, and a
// refusal carries one of the documented codes.
#include <cctype>
#include <string>
#include <vector>

#include "internal/grpc/metadata/metadata.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool IsHexText(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

Finding CheckHex(std::string_view text) {
  auto decoded = metadata::DecodeHex(text);
  if (decoded.has_value() != IsHexText(text))
    return "DecodeHex misjudges \"" + std::string(text) + "\"";
  if (!decoded) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (LowerHex(*decoded) != lower) return "DecodeHex changes \"" + std::string(text) + "\"";
  return std::nullopt;
}

// "key:value" lines; a line without a colon is a key with an empty value.
std::vector<std::pair<std::string, std::string>> Lines(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    std::string_view line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    const size_t colon = line.find(':');
    pairs.emplace_back(line.substr(0, colon),
                       colon == std::string_view::npos ? "" : line.substr(colon + 1));
  }
  return pairs;
}

metadata::ClientMetadata View(const std::vector<std::pair<std::string, std::string>>& pairs) {
  metadata::ClientMetadata md;
  for (const auto& [k, v] : pairs) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
  return md;
}

}  // namespace

Finding CheckStreamMetadata(std::string_view input) {
  const auto pairs = Lines(input);
  for (const auto& [key, value] : pairs) {
    if (auto bad = CheckHex(value)) return bad;
  }
  auto meta = metadata::FromIncoming(View(pairs));
  if (!meta) {
    const auto code = meta.error().error_code();
    if (code != grpc::StatusCode::DATA_LOSS && code != grpc::StatusCode::NOT_FOUND &&
        code != grpc::StatusCode::UNAVAILABLE) {
      return "refused with code " + std::to_string(code) + ": " + meta.error().error_message();
    }
    return std::nullopt;
  }
  if (meta->ProjectId.empty() || meta->DriverId.empty() || meta->ServiceId.empty() ||
      meta->DriverName.empty()) {
    return "accepted an identity with an empty part: " + entity::ToString(*meta);
  }
  const std::vector<std::pair<std::string, std::string>> written = {
      {metadata::kProjectIdKey, LowerHex(meta->ProjectId)},
      {metadata::kDriverIdKey, LowerHex(meta->DriverId)},
      {metadata::kServiceIdKey, LowerHex(meta->ServiceId)},
      {metadata::kDriverNameKey, LowerHex(meta->DriverName)},
  };
  auto again = metadata::FromIncoming(View(written));
  if (!again) return "written identity refused: " + again.error().error_message();
  if (*again != *meta) return "written identity decodes to " + entity::ToString(*again);
  return std::nullopt;
}

}  // namespace fuzzing
