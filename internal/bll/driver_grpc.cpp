// The decoding of a driver's answer envelope.
#include "internal/bll/driver_grpc.h"

#include <cctype>
#include <limits>

#include "base/json.h"

namespace bll {
namespace {

// Finds `key` in `object`: an exact match, else the first match without regard to case.
nlohmann::json* Field(nlohmann::json& object, std::string_view key) {
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == key[i];
    }
    if (same) return &*it;
  }
  return nullptr;
}

}  // namespace

std::expected<GrpcResult, std::string> DecodeGrpcResult(std::string_view text) {
  // Bounded nesting: a driver's answer nested deeper than the process limit is refused here,
  // before any recursive copy, dump or destruction of it could exhaust the stack.
  auto parsed = base::ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error().Text());
  nlohmann::json& doc = *parsed;
  GrpcResult out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return std::unexpected("cannot decode " + std::string(doc.type_name()) +
                           " into the result object");
  }
  if (const auto* code = Field(doc, "code"); code && !code->is_null()) {
    bool fits = code->is_number_integer() &&
                (code->is_number_unsigned()
                     ? code->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                     : true);
    if (!fits) return std::unexpected("cannot decode " + code->dump() + " into the integer code");
    out.Code = code->get<int64_t>();
  }
  if (const auto* error = Field(doc, "error"); error && !error->is_null()) {
    if (!error->is_string()) {
      return std::unexpected("cannot decode " + error->dump() + " into the text error");
    }
    out.Error = error->get<std::string>();
  }
  if (auto* result = Field(doc, "result")) out.Result = std::move(*result);
  return out;
}

}  // namespace bll
