// Plain and response errors, and stack capture.
#include "errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

#include "errors/response_error.h"

namespace errors {

// Error is a handle to a shared, const Rep holding either a plain text or a response error, plus
// an optional stack; a null handle means no error. The factories fill a fresh Rep and only then
// share it, so copies of an Error can point at one Rep. Text and Stack look through a response to
// the error it wraps, which keeps a stack recorded before wrapping reachable.
struct Error::Rep {
  std::string text;
  std::shared_ptr<const ResponseError> response;
  std::string stack;
};

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::WithStack(Error cause) {
  // A cause that already carries a stack (its own or its wrapped error's) keeps it: the first
  // recording is the one closest to where the failure started.
  if (!cause || !cause.Stack().empty()) return cause;
  // The Rep is copied because other Errors may share the cause's; the stack appears only in the
  // returned value.
  auto rep = std::make_shared<Rep>(*cause.rep_);
  // Skipping two frames leaves out CaptureStack and this function, so the trace starts at the
  // caller.
  rep->stack = CaptureStack(2);
  return Error(std::move(rep));
}

Error Error::FromResponse(ResponseError response) {
  auto rep = std::make_shared<Rep>();
  rep->response = std::make_shared<const ResponseError>(std::move(response));
  return Error(std::move(rep));
}

std::string Error::Text() const {
  if (!rep_) return "";
  return rep_->response ? rep_->response->Text() : rep_->text;
}

std::string Error::Detailed() const {
  if (!rep_) return "";
  const std::string& stack = Stack();
  return stack.empty() ? Text() : Text() + "\n" + stack;
}

const ResponseError* Error::Response() const { return rep_ ? rep_->response.get() : nullptr; }

const std::string& Error::Stack() const {
  static const std::string empty;
  if (!rep_) return empty;
  if (!rep_->stack.empty() || !rep_->response) return rep_->stack;
  return rep_->response->ERR.Stack();
}

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // If the symbols could not be allocated, the loop never runs and the result is empty, which
  // Stack() callers read as no stack recorded.
  for (int i = skip; i < n && symbols != nullptr; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0x...]": demangle the function name when possible.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a name, such as "app(+0x12)", has plus == open + 1 and is kept unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name != nullptr) line = std::string(name) + " " + line.substr(0, open);
      // __cxa_demangle allocates the name with malloc, so it is released with free; a null name is
      // fine here.
      std::free(name);
    }
    out += "\t" + line + "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace errors
