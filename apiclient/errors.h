// The platform API client's own error: a message and the error underneath it.
#pragma once

#include <string>

#include "errors/error.h"

namespace apiclient {

struct ResponseError {
  std::string Message;
  errors::Error ERR;  // none when empty

  // The message when there is no underlying error; the underlying error's text when the message
  // is empty; otherwise "message: <message>, err: <underlying text>".
  std::string Text() const;

  // A plain errors::Error with the same text, so client failures travel as every other error.
  operator errors::Error() const;  // NOLINT(google-explicit-constructor): used as a return value
};

}  // namespace apiclient
