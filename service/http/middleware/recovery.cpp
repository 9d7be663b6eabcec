// The recovery middleware: an exception escaping a handler becomes a 500 answer.
#include "logger/logger.h"
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"
#include "service/http/middleware/panic_stack.h"

namespace httpmw {

http::HandlerFunc RecoveryMiddleware() {
  return [](http::Context& c) {
    try {
      c.Next();
    } catch (...) {
      logger::WithContext(c.ctx())
          .WithField("stack", PanicStack())
          .Errorf("[panic]: {}", PanicValue());
      http::ResError(c, errors::Error());
    }
  };
}

}  // namespace httpmw
