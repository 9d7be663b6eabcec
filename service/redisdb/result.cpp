// Typed readers of RedisResult.
#include "service/redisdb/result.h"

#include <charconv>

namespace redisdb {
namespace {

using Type = RedisReply::Type;

// The reply type indexes kNames directly, so the names must stay in the order of RedisReply::Type
// in result.h: kArray is 3 and gives "array". A type added to the enum needs its name at the same
// position here.
errors::Error WrongType(const char* want, Type got) {
  static constexpr const char* kNames[] = {"nil", "string", "integer", "array", "status", "error"};
  return errors::Error::Newf("redis: unexpected reply type {} (want {})",
                             kNames[static_cast<int>(got)], want);
}

}  // namespace

// The nil error is recognised by its exact text, so an error that adds words around kNilText no
// longer counts as nil. An empty error gives false.
bool IsNil(const errors::Error& err) { return err && err.Text() == kNilText; }

// The reply stays at its default, which is nil, so each typed reader has to test err_ before it
// looks at the reply type; otherwise a failure would read as a missing key.
RedisResult RedisResult::Failure(errors::Error err) {
  RedisResult r;
  r.err_ = std::move(err);
  return r;
}

errors::Result<std::string> RedisResult::Text() const {
  if (err_) return errors::Fail(err_);
  switch (reply_.type) {
    case Type::kNil:
      return errors::Fail(errors::Error::New(kNilText));
    case Type::kString:
    case Type::kStatus:
      return reply_.str;
    case Type::kInteger:
      return std::to_string(reply_.integer);
    case Type::kArray:
    case Type::kError:
      break;
  }
  return errors::Fail(WrongType("string", reply_.type));
}

errors::Result<int64_t> RedisResult::Int() const {
  if (err_) return errors::Fail(err_);
  if (reply_.type == Type::kInteger) return reply_.integer;
  if (reply_.type == Type::kNil) return errors::Fail(errors::Error::New(kNilText));
  if (reply_.type == Type::kString) {
    int64_t v = 0;
    const char* end = reply_.str.data() + reply_.str.size();
    auto [ptr, ec] = std::from_chars(reply_.str.data(), end, v);
    // The number must fill the whole string: "42" gives 42, while "42a", an empty string or a
    // value beyond 64 bits ends in the parse error below.
    if (ec == std::errc() && ptr == end) return v;
    return errors::Fail(
        errors::Error::Newf("redis: cannot parse \"{}\" as an integer", reply_.str));
  }
  return errors::Fail(WrongType("integer", reply_.type));
}

errors::Result<bool> RedisResult::Bool() const {
  if (err_) return errors::Fail(err_);
  switch (reply_.type) {
    case Type::kNil:
      // Unlike Text and Int, nil is an ordinary answer here and not the nil error, so a SetNX that
      // did not set reads as false.
      return false;
    case Type::kInteger:
      return reply_.integer != 0;
    case Type::kStatus:
      return reply_.str == "OK";
    default:
      return errors::Fail(WrongType("integer or status", reply_.type));
  }
}

errors::Result<std::vector<std::optional<std::string>>> RedisResult::Values() const {
  if (err_) return errors::Fail(err_);
  if (reply_.type != Type::kArray) return errors::Fail(WrongType("array", reply_.type));
  std::vector<std::optional<std::string>> out;
  out.reserve(reply_.elements.size());
  for (const auto& e : reply_.elements) {
    if (e.type == Type::kNil) {
      // A nil element keeps its place as nullopt, so the result lines up by position with the
      // fields that were asked for.
      out.emplace_back(std::nullopt);
    } else if (e.type == Type::kString || e.type == Type::kStatus) {
      out.emplace_back(e.str);
    } else if (e.type == Type::kInteger) {
      out.emplace_back(std::to_string(e.integer));
    } else if (e.type == Type::kError) {
      // One error element fails the whole read with the server's own text, and the values
      // collected so far are dropped.
      return errors::Fail(errors::Error::New(e.str));
    } else {
      return errors::Fail(WrongType("string element", e.type));
    }
  }
  return out;
}

errors::Result<std::map<std::string, std::string>> RedisResult::StringMap() const {
  auto values = Values();
  if (!values) return errors::Fail(values.error());
  if (values->size() % 2 != 0) {
    return errors::Fail(errors::Error::New("redis: odd number of elements in a field-value reply"));
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < values->size(); i += 2) {
    // A nil field or value becomes an empty string, and when a field occurs twice the later value
    // wins. An empty array gives an empty map.
    out[(*values)[i].value_or("")] = (*values)[i + 1].value_or("");
  }
  return out;
}

}  // namespace redisdb
