// Command definitions and the exact decimal conversion of number parameters; see the header.
// Decimals are GMP rationals, so sums, differences and products are exact and only the rounding
// steps named in the header (16 places for the scaling ratio, `fixed`, the final double) round.
#include "internal/bll/driver_command_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// Places of the scaling ratio.
constexpr long kRatioPlaces = 16;
// Bound of `fixed`. A value reaching the rounding has at most about 360 decimal places (shortest
// doubles reach 340, the ratio adds 16) and a magnitude below 1e942 (a 3.6e308 span over a span
// of at least 1e-324, times a 3.6e308 span), so rounding to 1000 places keeps it whole and to
// -1000 gives 0, as any larger bound would: the bound changes no result and keeps 10^n small.
constexpr long kMaxPlaces = 1000;
// Decimal texts (a `mod` factor) with a larger exponent are refused rather than expanded.
constexpr long kMaxExponent = 100000;


mpq_class Pow10(unsigned long n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return mpq_class(p);
}

// Parses a whole signed integer; a leading '+' is allowed.
template <typename Int>
std::from_chars_result ParseInt(std::string_view s, Int* out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (r.ec == std::errc() && r.ptr != s.data() + s.size()) r.ec = std::errc::invalid_argument;
  return r;
}

// The exact value of a decimal text: [sign] digits [. digits] [(e|E) [sign] digits], with at
// least one digit before the exponent.
std::optional<mpq_class> ParseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  long fraction = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits += s[i];
      fraction += point ? 1 : 0;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    if (ParseInt(s.substr(i + 1), &exponent).ec != std::errc()) return std::nullopt;
    i = s.size();
  }
  if (i != s.size() || exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;
  mpq_class q{mpz_class(digits, 10)};
  const long scale = exponent - fraction;
  q = scale >= 0 ? mpq_class(q * Pow10(scale)) : mpq_class(q / Pow10(-scale));
  return negative ? mpq_class(-q) : q;
}

// The shortest decimal that reads back as `d`; nothing for infinities and NaN.
std::optional<mpq_class> FromDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return ParseDecimal(std::string_view(buf, r.ptr - buf));
}

// A JSON number exactly: integers as they are, doubles as their shortest decimal.
std::optional<mpq_class> FromJsonNumber(const Json& v) {
  if (v.is_number_unsigned()) return mpq_class(mpz_class(v.get<uint64_t>()));
  if (v.is_number_integer()) return mpq_class(mpz_class(v.get<int64_t>()));
  if (v.is_number_float()) return FromDouble(v.get<double>());
  return std::nullopt;
}

// A text read as a 64-bit floating-point number, then taken as its shortest decimal.
std::optional<mpq_class> FromFloatText(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large has no double at all.
    auto exact = ParseDecimal(s);
    if (exact && abs(*exact) < 1) return mpq_class(0);
    return std::nullopt;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return FromDouble(d);
}

// `q` rounded half away from zero to `places` decimal places (negative: to tens, hundreds...).
mpq_class RoundHalfAway(const mpq_class& q, long places) {
  const mpq_class scale = Pow10(static_cast<unsigned long>(places >= 0 ? places : -places));
  const mpq_class scaled = places >= 0 ? mpq_class(q * scale) : mpq_class(q / scale);
  mpz_class whole, rest;
  mpz_tdiv_qr(whole.get_mpz_t(), rest.get_mpz_t(), scaled.get_num_mpz_t(), scaled.get_den_mpz_t());
  if (mpz_class(abs(rest) * 2) >= scaled.get_den()) whole += sgn(scaled);
  const mpq_class rounded(whole);
  return places >= 0 ? mpq_class(rounded / scale) : mpq_class(rounded * scale);
}

// The double nearest to `q`, ties to even; infinity when `q` lies beyond the largest double by
// half a unit or more. mpq_get_d truncates, so the rounding is done here on the integers.
double ToDouble(const mpq_class& q) {
  if (sgn(q) == 0) return 0.0;
  const mpz_class num = abs(q.get_num());
  const mpz_class& den = q.get_den();
  // num/den lies in [2^(k-1), 2^(k+1)); settle k so that 2^k <= num/den < 2^(k+1).
  long k = static_cast<long>(mpz_sizeinbase(num.get_mpz_t(), 2)) -
           static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
  if (k >= 0 ? num < mpz_class(den << k) : mpz_class(num << -k) < den) --k;
  const double inf = std::numeric_limits<double>::infinity();
  if (k > 1023) return sgn(q) < 0 ? -inf : inf;
  // Exponent of the last bit kept: 53 significant bits, fewer below the normal range.
  const long last = std::max(k - 52, -1074L);
  mpz_class n = num, d = den, mantissa, rest;
  if (last >= 0) d <<= last;
  if (last < 0) n <<= -last;
  mpz_tdiv_qr(mantissa.get_mpz_t(), rest.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  const int half = cmp(mpz_class(rest * 2), d);
  if (half > 0 || (half == 0 && mpz_odd_p(mantissa.get_mpz_t()))) ++mantissa;
  // The mantissa has at most 54 bits here, so get_d is exact; ldexp overflows to infinity.
  const double out = std::ldexp(mantissa.get_d(), static_cast<int>(last));
  return sgn(q) < 0 ? -out : out;
}

const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Clamping to the engineering range, then the linear scaling from the unclamped input.
mpq_class ApplyRange(const Json& form, const mpq_class& input) {
  const Json* tag_value = Member(form, "tagValue");
  const auto range = convertKeyValue(tag_value ? *tag_value : Json());
  auto get = [&](const char* key) -> const mpq_class* {
    auto it = range.find(key);
    return it == range.end() ? nullptr : &it->second;
  };
  const mpq_class *min_value = get("minValue"), *max_value = get("maxValue");
  const mpq_class *min_raw = get("minRaw"), *max_raw = get("maxRaw");
  mpq_class value = input;
  if (min_value && value < *min_value) value = *min_value;
  if (max_value && value > *max_value) value = *max_value;
  if (min_value && max_value && min_raw && max_raw && *min_value != *max_value) {
    const mpq_class ratio =
        RoundHalfAway(mpq_class((input - *min_value) / (*max_value - *min_value)), kRatioPlaces);
    value = ratio * (*max_raw - *min_raw) + *min_raw;
  }
  return value;
}

// The places `fixed` asks for, bounded to +-kMaxPlaces; nothing when it is absent or of another
// type; an error when it is a text without an integer.
errors::Result<std::optional<long>> FixedPlaces(const Json& form) {
  const Json* fixed = Member(form, "fixed");
  auto bound = [](auto n) {
    return static_cast<long>(std::clamp<decltype(n)>(n, -kMaxPlaces, kMaxPlaces));
  };
  if (fixed == nullptr) return std::nullopt;
  if (fixed->is_number_unsigned()) {
    return static_cast<long>(std::min<uint64_t>(fixed->get<uint64_t>(), kMaxPlaces));
  }
  if (fixed->is_number_integer()) return bound(fixed->get<int64_t>());
  if (fixed->is_number_float()) {
    const double d = fixed->get<double>();
    if (std::isnan(d)) return std::nullopt;
    return bound(std::trunc(d));
  }
  if (!fixed->is_string()) return std::nullopt;
  const auto& text = fixed->get_ref<const std::string&>();
  int64_t n = 0;
  auto r = ParseInt(text, &n);
  if (r.ec == std::errc::result_out_of_range) {
    return errors::Fail(errors::Wrap400(errors::Error::Newf("parsing fixed \"{}\": value out of range", text),
                             errors::kCodeDriverValueDecimals));
  }
  if (r.ec != std::errc()) {
    return errors::Fail(errors::Wrap400(errors::Error::Newf("parsing fixed \"{}\": not an integer", text),
                             errors::kCodeDriverValueDecimals));
  }
  return bound(n);
}

// The factor `mod` gives: a number, or a text holding a decimal number.
std::optional<mpq_class> ModFactor(const Json& form) {
  const Json* mod = Member(form, "mod");
  if (mod == nullptr) return std::nullopt;
  if (mod->is_string()) return ParseDecimal(mod->get_ref<const std::string&>());
  return FromJsonNumber(*mod);
}

// A converted value as JSON: whole numbers below 2^53 as integers (written without ".0").
Json NumberJson(double d) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (d == std::trunc(d) && std::fabs(d) < kExactIntegers && !(d == 0 && std::signbit(d))) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// The first command entry named `name` in `list`.
const Json* FindCommand(const std::optional<std::vector<Json>>& list, const std::string& name) {
  if (!list) return nullptr;
  for (const Json& entry : *list) {
    const Json* n = Member(entry, "name");
    if (n && n->is_string() && n->get_ref<const std::string&>() == name) return &entry;
  }
  return nullptr;
}

// The number form entry of a definition: the first entry of `form` when its `type` is "number".
const Json* NumberForm(const Json& definition) {
  const Json* form = Member(definition, "form");
  if (form == nullptr || !form->is_array() || form->empty()) return nullptr;
  const Json* type = Member(form->front(), "type");
  if (type == nullptr || !type->is_string() || *type != "number") return nullptr;
  return &form->front();
}

errors::Result<Json> ConvertParams(const Json& form, const Json& params) {
  Json out = Json::object();
  if (!params.is_object()) return out;
  for (const auto& [key, raw] : params.items()) {
    auto converted = convertValue(form, raw);
    if (converted) {
      out[key] = NumberJson(*converted);
      continue;
    }
    const errors::ResponseError* response = converted.error().Response();
    if (response && response->Code == errors::kCodeDriverValueEmpty) {
      return errors::Fail(converted.error());
    }
    logger::Debugf("指令参数 {} 未转换, 保持原值: {}", key, converted.error().Text());
    out[key] = raw;
  }
  return out;
}

}  // namespace

std::map<std::string, mpq_class> convertKeyValue(const Json& tag_value) {
  std::map<std::string, mpq_class> out;
  if (!tag_value.is_object()) return out;
  for (const auto& [key, v] : tag_value.items()) {
    auto n = v.is_string() ? FromFloatText(v.get_ref<const std::string&>()) : FromJsonNumber(v);
    if (n) out.emplace(key, std::move(*n));
  }
  return out;
}

errors::Result<double> convertValue(const Json& form, const Json& value) {
  if (value.is_null()) {
    return errors::Fail(
        errors::New400Response(errors::kCodeDriverValueEmpty, errors::kMsgDriverValueEmpty));
  }
  if (!form.is_object() && !form.is_null()) {
    return errors::Fail(
        errors::Wrap400(errors::Error::Newf("number form must be an object, not {}", form.type_name()),
             errors::kCodeDriverValueMapping));
  }
  const auto input = FromJsonNumber(value);
  if (!input) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverValueNotNumber,
                                               errors::kMsgDriverValueNotNumber));
  }
  mpq_class result = ApplyRange(form, *input);
  auto places = FixedPlaces(form);
  if (!places) return errors::Fail(places.error());
  if (*places) result = RoundHalfAway(result, **places);
  if (auto factor = ModFactor(form)) result *= *factor;
  const double out = ToDouble(result);
  if (!std::isfinite(out)) {
    return errors::Fail(errors::WrapResponseWithField(
        errors::Error::New("the converted value is beyond the range of a 64-bit floating-point "
                           "number"),
        400, "", errors::kCodeDriverValueNotNumber, Json::object(),
        errors::kMsgDriverValueNotNumber));
  }
  return out;
}

errors::Result<Json> command(const entity::TableStruct& table,
                             const entity::TableDataSchema& record, const entity::Command& cmd) {
  const Json* found = FindCommand(table.device.commands, cmd.name);
  if (found == nullptr) found = FindCommand(record.device.commands, cmd.name);
  if (found == nullptr || found->empty()) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverCommandNotFound,
                                               errors::kMsgDriverCommandNotFound));
  }
  Json definition = *found;
  if (const Json* form = NumberForm(definition)) {
    auto params = ConvertParams(*form, cmd.params);
    if (!params) return errors::Fail(params.error());
    definition["params"] = std::move(*params);
  } else if (!cmd.params.empty()) {
    definition["params"] = cmd.params;
  }
  return definition;
}

}  // namespace bll
