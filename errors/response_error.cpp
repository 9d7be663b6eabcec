// Constructors of response errors.
#include "errors/response_error.h"

#include "errors/codes.h"

namespace errors {

// Response errors are built here and, at the end of a request, turned into the answer and its log
// line. The constructors pass the wrapped error through Error::WithStack, so a stack it already
// carries survives. An empty Message is allowed while an error travels; ToResponse fills it from
// the wrapped error, and LogLineFor works on the resulting ResponseError.
Error WrapResponseWithField(Error err, int64_t status, std::string field, int64_t code,
                            nlohmann::json data, std::string msg) {
  ResponseError r;
  r.Code = code;
  r.Message = std::move(msg);
  r.StatusCode = status;
  r.ERR = Error::WithStack(std::move(err));
  r.Field = std::move(field);
  r.Data = std::move(data);
  return Error::FromResponse(std::move(r));
}

// The message stays empty here, so a cause "bad id" becomes the answer's message only in
// ToResponse.
Error Wrap400(Error cause, int64_t code, nlohmann::json data) {
  return WrapResponseWithField(std::move(cause), 400, "", code, std::move(data), "");
}

Error NewResponseWithField(int64_t status, std::string field, int64_t code, nlohmann::json data,
                           std::string msg) {
  ResponseError r;
  r.Code = code;
  // The text is copied into the wrapped error before `msg` is moved from on the next line;
  // swapping the two would leave that error without its text.
  r.ERR = Error::WithStack(Error::New(msg));
  r.Message = std::move(msg);
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Data = std::move(data);
  return Error::FromResponse(std::move(r));
}

Error NewResponse(int64_t status, int64_t code, nlohmann::json data, std::string msg) {
  return NewResponseWithField(status, "", code, std::move(data), std::move(msg));
}

Error New400Response(int64_t code, std::string msg) {
  return NewResponseWithField(400, "", code, nlohmann::json::object(), std::move(msg));
}

ResponseError ToResponse(const Error& err) {
  ResponseError r;
  if (!err) {
    // Assigning copies the predefined error, so later changes to `r` do not reach it.
    r = *ErrInternalServer().Response();
  } else if (const ResponseError* own = err.Response()) {
    r = *own;
  } else {
    r = *ErrBadRequest().Response();
    // Only the wrapped error and message are replaced; the other fields stay those of the
    // bad-request error.
    r.ERR = err;
    r.Message = err.Text();
  }
  if (r.ERR && r.Message.empty()) r.Message = r.ERR.Text();
  return r;
}

std::optional<ResponseLogLine> LogLineFor(const ResponseError& response) {
  if (!response.ERR || response.StatusCode < 400) return std::nullopt;
  ResponseLogLine line{response.ERR.Text(), std::nullopt};
  if (response.StatusCode >= 500) line.stack = response.ERR.Detailed();
  return line;
}

}  // namespace errors
