// Error: the value every failing operation returns. It is either a plain error (a text) or a
// response error (code, HTTP status, message, field, data and the wrapped cause), optionally with
// the call stack recorded where it was wrapped. Result<T> carries a T or an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace errors {

struct ResponseError;

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error whose text is `text`.
  static Error New(std::string text);
  template <typename... Args>
  static Error Newf(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  // The same error with the current call stack recorded (kept only if none is recorded yet).
  static Error WithStack(Error cause);
  static Error FromResponse(ResponseError response);

  explicit operator bool() const { return rep_ != nullptr; }

  // The text shown to callers ("%v").
  std::string Text() const;
  // The text followed by the recorded stack, when there is one ("%+v").
  std::string Detailed() const;
  // The response error this error is, or nullptr for a plain error.
  const ResponseError* Response() const;
  const std::string& Stack() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A T or an Error. Must be used: dropping one silently loses a failure, so the compiler refuses
// a call whose Result is ignored (an intentional drop says so with a cast to void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What the monadic operations of std::expected give back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// Shorthand for returning a failure: `return errors::Fail(err);`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Captures the current call stack as text, one frame per line.
std::string CaptureStack(int skip = 1);

}  // namespace errors
