// The plain expression parser: six fields (seconds, minutes, hours, day of month, month, day of
// week) with `*`, `?` (day fields), lists, ranges, steps and names, and the named schedules
// (@yearly ... @hourly, @every <duration>).
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "service/cron/schedule.h"

namespace cron {
namespace {

// Turns an expression into a schedule in steps. ParseStandard sends texts starting with '@' to
// ParseDescriptor and others to ParseFields, which pairs six tokens with kBounds. ParseField
// splits a token at commas, and ParseRange sets one bit per matching value. Named schedules other
// than @every are rewritten as six fields and go through ParseFields too. Errors travel back up,
// gaining the field and then the expression on the way.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Names must be lower case, because Value lowers the token before comparing, and their position
// gives the number.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// How one field is read.
struct Bounds {
  // Not only for messages: ParseRange and ParseField compare it with "day of week" to treat 7 as
  // Sunday.
  std::string_view name;
  int min, max;
  const std::string_view* names = nullptr;  // names[i] stands for min + i
  size_t name_count = 0;
  bool question = false;  // `?` allowed
};

// The order must match `targets` in ParseFields, which pairs the two arrays by index.
constexpr Bounds kBounds[6] = {
    {"seconds", 0, 59},
    {"minutes", 0, 59},
    {"hours", 0, 23},
    {"day of month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, kMonthNames.data(), kMonthNames.size()},
    {"day of week", 0, 7, kDayNames.data(), kDayNames.size(), true},  // 7 is Sunday too
};

struct FieldError {
  std::string text;
};

// Keeps empty parts, so "1,,2" gives three and ParseField can refuse the middle one. The result
// has at least one part, which lets callers read element 0 unchecked. The parts are views into
// `text`.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1) {
    parts.push_back(text.substr(start, pos - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The unsigned char matters: std::tolower is undefined for negative values, which a plain char
  // may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A number or, where the field has names, a name.
errors::Result<int> Value(std::string_view token, const Bounds& b) {
  if (token.empty()) return errors::Fail(errors::Error::New("missing value"));
  if (std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Six digits at most keep the sum below from overflowing an int. The digits are counted with
    // leading zeros, so "0000005" is refused.
    if (token.size() > 6) return errors::Fail(errors::Error::Newf("{} is out of range", token));
    int v = 0;
    for (char c : token) v = v * 10 + (c - '0');
    return v;
  }
  const std::string lower = Lower(token);
  for (size_t i = 0; i < b.name_count; ++i) {
    // "mar" is at index 2 of the months, whose minimum is 1, giving 3; "sun" gives 0.
    if (b.names[i] == lower) return b.min + static_cast<int>(i);
  }
  return errors::Fail(errors::Error::Newf("unknown name or bad number \"{}\"", token));
}

// One list element: `*`, `?`, a value, a range, each with an optional step.
errors::Status ParseRange(std::string_view part, const Bounds& b, Field* field) {
  // Traced for "10-30/5": the slash separates the step 5, the hyphen gives start 10 and end 30,
  // and the loop sets 10, 15, 20, 25 and 30.
  const auto range_and_step = Split(part, '/');
  if (range_and_step.size() > 2) return errors::Fail(errors::Error::New("too many slashes"));
  const auto low_high = Split(range_and_step[0], '-');
  if (low_high.size() > 2) return errors::Fail(errors::Error::New("too many hyphens"));
  int start, end, step = 1;
  bool star = false;
  // If open ranges ran to 7, "5/2" in the day of week would set 5 and 7 and so add Sunday.
  const int top = b.name == "day of week" ? 6 : b.max;  // 7 is only written out as Sunday
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high[0] == "?" && !b.question) {
      return errors::Fail(errors::Error::New("? is only allowed in the day fields"));
    }
    if (low_high.size() > 1) return errors::Fail(errors::Error::New("a range cannot start at *"));
    star = true;
    start = b.min;
    end = top;
  } else {
    auto low = Value(low_high[0], b);
    if (!low) return errors::Fail(low.error());
    start = end = *low;
    if (low_high.size() > 1) {
      auto high = Value(low_high[1], b);
      if (!high) return errors::Fail(high.error());
      end = *high;
    }
  }
  if (range_and_step.size() == 2) {
    // Empty bounds carry no names, so a step such as "mon" is refused.
    auto s = Value(range_and_step[1], Bounds{});
    if (!s || *s <= 0) return errors::Fail(errors::Error::New("step must be a positive number"));
    step = *s;
    if (low_high.size() == 1 && !star) end = top;  // "a/n" runs from a to the maximum
  }
  // All three checks come before any bit is set, so the loop stays between the minimum and
  // maximum. A start above the maximum is caught by the second or third check.
  if (start < b.min) return errors::Fail(errors::Error::Newf("{} is below {}", start, b.min));
  if (end > b.max) return errors::Fail(errors::Error::Newf("{} is above {}", end, b.max));
  if (start > end) {
    return errors::Fail(errors::Error::Newf("range start {} is beyond its end {}", start, end));
  }
  for (int v = start; v <= end; v += step) field->bits.set(static_cast<size_t>(v));
  field->star = field->star || (star && step == 1);
  return {};
}

errors::Result<Field> ParseField(std::string_view text, const Bounds& b) {
  Field field;
  for (std::string_view part : Split(text, ',')) {
    auto done = part.empty() ? errors::Fail(errors::Error::New("empty value in list"))
                             : ParseRange(part, b, &field);
    if (!done) {
      return errors::Fail(
          errors::Error::Newf("{} field \"{}\": {}", b.name, text, done.error().Text()));
    }
  }
  // Moved only after all list elements are read, so "5-7" passes as an ascending range and ends up
  // as days 5, 6 and 0.
  if (field.bits.test(7) && b.name == "day of week") {
    field.bits.reset(7);
    field.bits.set(0);
  }
  return field;
}

// Unlike Split, runs of whitespace count as one separator, and leading or trailing ones yield
// nothing. The fields are views into `expr`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
    size_t j = i;
    while (j < expr.size() && !std::isspace(static_cast<unsigned char>(expr[j]))) ++j;
    if (j > i) fields.push_back(expr.substr(i, j - i));
    i = j;
  }
  return fields;
}

errors::Result<std::shared_ptr<const Schedule>> ParseDescriptor(const std::string& expr) {
  const std::string lower = Lower(expr);
  // The whitespace test leaves a bare "@every" or "@everyday" to the table below, where it fails
  // as unknown.
  if (lower.rfind("@every", 0) == 0 && lower.size() > 6 &&
      std::isspace(static_cast<unsigned char>(lower[6]))) {
    // Cut from `expr`, not `lower`, so units keep their case: "@EVERY 1s" works, "@every 1H" does
    // not.
    const auto fields = Fields(std::string_view(expr).substr(6));
    if (fields.size() != 1) {
      return errors::Fail(errors::Error::Newf("@every needs one duration: {}", expr));
    }
    auto d = ParseDuration(std::string(fields[0]));
    if (!d) return errors::Fail(d.error());
    if (d->count() <= 0) {
      return errors::Fail(errors::Error::Newf("@every needs a positive duration: {}", expr));
    }
    return std::make_shared<const EverySchedule>(std::chrono::duration_cast<Clock::duration>(*d));
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"}};
  for (const auto& [name, fields] : kNamed) {
    if (lower == name) {
      auto parsed = ParseFields(std::string(fields));
      if (!parsed) return errors::Fail(parsed.error());
      return std::shared_ptr<const Schedule>(std::move(*parsed));
    }
  }
  return errors::Fail(errors::Error::Newf("unknown named schedule: {}", expr));
}

}  // namespace

// Returns a schedule that can still be changed, because ParseExt sets the last-day flag and the
// years on it afterwards.
errors::Result<std::shared_ptr<FieldSchedule>> ParseFields(const std::string& expr) {
  const auto fields = Fields(expr);
  if (fields.size() != 6) {
    return errors::Fail(
        errors::Error::Newf("expected exactly 6 fields, found {}: \"{}\"", fields.size(), expr));
  }
  auto schedule = std::make_shared<FieldSchedule>();
  Field* targets[6] = {&schedule->second, &schedule->minute, &schedule->hour,
                       &schedule->dom,    &schedule->month,  &schedule->dow};
  for (size_t i = 0; i < 6; ++i) {
    auto field = ParseField(fields[i], kBounds[i]);
    if (!field) {
      return errors::Fail(errors::Error::Newf("{} in \"{}\"", field.error().Text(), expr));
    }
    *targets[i] = *field;
  }
  return schedule;
}

errors::Result<std::shared_ptr<const Schedule>> ParseStandard(const std::string& expr) {
  const auto fields = Fields(expr);
  if (!fields.empty() && fields[0].front() == '@') {
    // All fields point into `expr`, so the range from the first start to the last end drops the
    // outer whitespace and keeps what lies between.
    std::string trimmed(fields[0].data(), fields.back().data() + fields.back().size());
    return ParseDescriptor(trimmed);
  }
  auto parsed = ParseFields(expr);
  if (!parsed) return errors::Fail(parsed.error());
  return std::shared_ptr<const Schedule>(std::move(*parsed));
}

}  // namespace cron
