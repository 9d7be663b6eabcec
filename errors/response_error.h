// ResponseError: a failure that reaches a caller, with its platform code and HTTP status.
#pragma once

#include <cstdint>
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

// A new response error whose wrapped error has the same text as its message.
Error NewResponseWithField(int64_t status, std::string field, int64_t code, nlohmann::json data,
                           std::string msg);
Error NewResponse(int64_t status, int64_t code, nlohmann::json data, std::string msg);
// Status 400, empty field, an empty object as data.
Error New400Response(int64_t code, std::string msg);

template <typename... Args>
Error NewResponsef(int64_t status, int64_t code, nlohmann::json data,
                   fmt::format_string<Args...> format, Args&&... args) {
  return NewResponse(status, code, std::move(data), fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error New400Responsef(int64_t code, fmt::format_string<Args...> format, Args&&... args) {
  return New400Response(code, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace errors
