// The predefined response errors, each built on first use (thread-safe) and read-only after.
#include "errors/codes.h"

#include <nlohmann/json.hpp>

#include "errors/response_error.h"

namespace errors {
namespace {

// Like NewResponse, but without a recorded stack: the first caller's stack would mislead every
// later log line that shows it.
Error Predefined(int64_t status, int64_t code, nlohmann::json data, const char* msg) {
  ResponseError r;
  r.Code = code;
  r.Message = msg;
  r.StatusCode = status;
  // The same text serves as the response message and as the wrapped error, so a reader of either
  // one sees it.
  r.ERR = Error::New(msg);
  r.Data = std::move(data);
  return Error::FromResponse(std::move(r));
}

}  // namespace

// Each use defines one accessor whose function-local static is built by the first call; concurrent
// first calls wait for it, and later calls return the same object. The arguments are split at
// commas outside parentheses, so a braced JSON value with several members would have to be wrapped
// in parentheses.
#define DRIVER_PREDEFINED_ERROR(name, status, code, data, msg)    \
  const Error& name() {                                           \
    static const Error err = Predefined(status, code, data, msg); \
    return err;                                                   \
  }

// In this table the entries with status 400 carry an empty object as data and the others carry
// JSON null. Status and code are separate values: ErrTooManyRequests and
// ErrMiddlewareTooManyRequests both answer 429 with the same text, but the first has code 429 and
// the second kCodeTooManyRequests, so a caller can tell them apart only by the code.
DRIVER_PREDEFINED_ERROR(ErrBadRequest, 400, 400, nlohmann::json::object(), "请求发生错误")
DRIVER_PREDEFINED_ERROR(ErrInvalidParent, 400, 400, nlohmann::json::object(), "无效的父级节点")
DRIVER_PREDEFINED_ERROR(ErrNotAllowDeleteWithChild, 400, 400, nlohmann::json::object(),
                        "含有子级，不能删除")
DRIVER_PREDEFINED_ERROR(ErrNotAllowDelete, 400, 400, nlohmann::json::object(), "资源不允许删除")
DRIVER_PREDEFINED_ERROR(ErrInvalidUserName, 400, 400, nlohmann::json::object(), "无效的用户名")
DRIVER_PREDEFINED_ERROR(ErrInvalidPassword, 400, 400, nlohmann::json::object(), "无效的密码")
DRIVER_PREDEFINED_ERROR(ErrInvalidUser, 400, 400, nlohmann::json::object(), "无效的用户")
DRIVER_PREDEFINED_ERROR(ErrUserDisable, 400, 400, nlohmann::json::object(),
                        "用户被禁用，请联系管理员")
DRIVER_PREDEFINED_ERROR(ErrNoPerm, 401, 401, nullptr, "无访问权限")
DRIVER_PREDEFINED_ERROR(ErrInvalidToken, 401, 401, nullptr, "令牌失效")
DRIVER_PREDEFINED_ERROR(ErrNotToken, 401, 401, nullptr, "未找到令牌")
DRIVER_PREDEFINED_ERROR(ErrNotFound, 404, kCodeNotFound, nullptr, kMsgNotFound)
DRIVER_PREDEFINED_ERROR(ErrMethodNotAllow, 405, 405, nullptr, "方法不被允许")
DRIVER_PREDEFINED_ERROR(ErrTooManyRequests, 429, 429, nullptr, "请求过于频繁")
DRIVER_PREDEFINED_ERROR(ErrInternalServer, 500, 500, nullptr, "服务器发生错误")
DRIVER_PREDEFINED_ERROR(ErrMiddlewareTooManyRequests, 429, kCodeTooManyRequests, nullptr,
                        kMsgTooManyRequests)
DRIVER_PREDEFINED_ERROR(ErrTokenInvalid, 401, kCodeTokenInvalid, nullptr, kMsgTokenInvalid)

#undef DRIVER_PREDEFINED_ERROR

}  // namespace errors
