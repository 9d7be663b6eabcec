// ResponseError: a failure that reaches a caller, with its platform code and HTTP status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace errors {

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  Error ERR;
  std::string Field;
  nlohmann::json Data;  // null when absent

  // The wrapped error's text when there is one, else the message.
  std::string Text() const { return ERR ? ERR.Text() : Message; }
};

// Wraps `err` (recording the stack) into a response error; an empty `msg` leaves Message empty.
Error WrapResponseWithField(Error err, int64_t status, std::string field, int64_t code,
                            nlohmann::json data, std::string msg);
template <typename... Args>
Error WrapResponseWithField(Error err, int64_t status, std::string field, int64_t code,
                            nlohmann::json data, fmt::format_string<Args...> format,
                            Args&&... args) {
  return WrapResponseWithField(std::move(err), status, std::move(field), code, std::move(data),
                               fmt::format(format, std::forward<Args>(args)...));
}

// `cause` answered with status 400 under `code` and `data` (an empty object unless given); the
// answer's message is the cause's text.
Error Wrap400(Error cause, int64_t code, nlohmann::json data = nlohmann::json::object());

// A new response error whose wrapped error has the same text as its message.
Error NewResponseWithField(int64_t status, std::string field, int64_t code, nlohmann::json data,
                           std::string msg);
Error NewResponse(int64_t status, int64_t code, nlohmann::json data, std::string msg);
// Status 400, empty field, an empty object as data.
Error New400Response(int64_t code, std::string msg);

template <typename... Args>
Error NewResponsef(int64_t status, int64_t code, nlohmann::json data,
                   fmt::format_string<Args...> format, Args&&... args) {
  return NewResponse(status, code, std::move(data),
                     fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error New400Responsef(int64_t code, fmt::format_string<Args...> format, Args&&... args) {
  return New400Response(code, fmt::format(format, std::forward<Args>(args)...));
}

// The response error that one request answers with, always a request-local copy:
// - no error: the predefined internal-server error;
// - a response error: that error;
// - a plain error: the bad-request error's status, code and data, carrying `err` as the wrapped
//   error and its text as the message;
// then an empty message is filled from the wrapped error's text.
ResponseError ToResponse(const Error& err);

// What an error answer writes to the log: one error-level line whose message is the wrapped
// error's text; for statuses of 500 and above also the field `stack`, the wrapped error in its
// detailed form (text and recorded stack). Nothing for an error without a wrapped error or with
// a status below 400.
struct ResponseLogLine {
  std::string message;
  std::optional<std::string> stack;
};
std::optional<ResponseLogLine> LogLineFor(const ResponseError& response);

}  // namespace errors
