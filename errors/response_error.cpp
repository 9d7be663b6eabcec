// Constructors of response errors.
#include "errors/response_error.h"

namespace errors {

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

Error NewResponseWithField(int64_t status, std::string field, int64_t code, nlohmann::json data,
                           std::string msg) {
  ResponseError r;
  r.Code = code;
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

}  // namespace errors
