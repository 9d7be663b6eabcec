// The extended expressions that AddFuncExt accepts on top of the plain ones: `L` as the day of
// month (last day of the month) and a seventh field naming the years in which the job runs.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/cron/schedule.h"

namespace cron {
namespace {

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    parts.emplace_back(text.substr(start, pos - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// A whole decimal number with an optional sign; years far out of range are clamped, which
// keeps them out of reach of the search.
std::optional<int> Integer(std::string_view text) {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// The year field: `*` or `?` every year; with a hyphen a range when exactly two of its parts
// are integers (every year otherwise); else a comma list of the years named (other parts
// dropped, so a list without any year never runs).
YearFilter ReadYears(const std::string& field) {
  YearFilter filter;
  if (field == "*" || field == "?") return filter;
  std::vector<int> numbers;
  const bool range = field.find('-') != std::string::npos;
  for (const std::string& part : SplitAt(field, range ? '-' : ',')) {
    if (auto n = Integer(part)) numbers.push_back(*n);
  }
  if (range) {
    if (numbers.size() == 2) {
      filter.kind = YearFilter::Kind::kRange;
      filter.first = numbers[0];
      filter.last = numbers[1];
    }
    return filter;
  }
  filter.kind = YearFilter::Kind::kList;
  filter.years.insert(numbers.begin(), numbers.end());
  return filter;
}

}  // namespace

errors::Result<std::shared_ptr<const Schedule>> ParseExt(const std::string& expr) {
  std::vector<std::string> fields = SplitAt(expr, ' ');
  // Only seven-field expressions carry the extensions; anything else is read as it stands, so
  // an `L` in a six-field expression is refused there.
  if (fields.size() != 7) return ParseStandard(expr);
  const bool last_day = fields[3] == "L";
  if (last_day) fields[3] = "*";
  std::string six = fields[0];
  for (size_t i = 1; i < 6; ++i) six += " " + fields[i];
  auto parsed = ParseFields(six);
  if (!parsed) return errors::Fail(parsed.error());
  (*parsed)->last_day_only = last_day;
  (*parsed)->years = ReadYears(fields[6]);
  return std::shared_ptr<const Schedule>(std::move(*parsed));
}

}  // namespace cron
