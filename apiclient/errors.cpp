// Text of the platform API client's error.
#include "apiclient/errors.h"

#include <fmt/format.h>

namespace apiclient {

std::string ResponseError::Text() const {
  if (!ERR) return Message;
  if (Message.empty()) return ERR.Text();
  return fmt::format("message: {}, err: {}", Message, ERR.Text());
}

ResponseError::operator errors::Error() const { return errors::Error::New(Text()); }

}  // namespace apiclient
