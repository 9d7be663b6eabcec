/*
 * Builds errors with the constructors and wrappers, then reads them back through the views a
 * caller has: the response fields, Text, Detailed, the recorded stack, ToResponse and LogLineFor.
 * The thread through the tests is that the message given to the client and the text of the cause
 * are kept apart, and that an empty message falls back to the cause. The predefined errors are
 * shared objects, so the tests also check that they keep their values and identity.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

#include "errors/codes.h"

// Outside the anonymous namespace so that the recorded stack can name it.
namespace errors_test_frames {
// Without noinline the call could be folded into the test body, and the name that the stack test
// searches for might be lost. The empty message makes the wrapper show its cause's text.
[[gnu::noinline]] errors::Error WrapInNamedFrame(errors::Error cause) {
  return errors::WrapResponseWithField(std::move(cause), 500, "", 500, nullptr, "");
}
}  // namespace errors_test_frames

namespace errors {
namespace {

TEST(ResponseErrorTest, New400ResponseCarriesCodeMessageAndEmptyObjectData) {
  Error err = New400Response(kCodeInstanceEmpty, kMsgDataEmpty);
  const ResponseError* r = err.Response();
  // Stops the test on a null pointer, since every check below dereferences r.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  // The literal pins the number behind kCodeInstanceEmpty, so renumbering the constant fails here.
  EXPECT_EQ(r->Code, 130030017);
  EXPECT_EQ(r->Message, "数据为空");
  EXPECT_EQ(r->Field, "");
  // An empty object dumps as "{}" and a null value as "null", so this tells the two apart.
  EXPECT_EQ(r->Data.dump(), "{}");
  EXPECT_EQ(err.Text(), "数据为空");
  ASSERT_TRUE(r->ERR);
  EXPECT_EQ(r->ERR.Text(), "数据为空");
}

TEST(ResponseErrorTest, WrapWithEmptyMessageShowsCauseTextAndRecordsStack) {
  Error err =
      WrapResponseWithField(Error::New("boom"), 400, "", kCodeDriverInstructStore, nullptr, "");
  ASSERT_NE(err.Response(), nullptr);
  EXPECT_EQ(err.Response()->Message, "");
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_FALSE(err.Stack().empty());
  // The newline after the text matters: Detailed adds one only when a stack follows, as the plain
  // error in the next test shows.
  EXPECT_NE(err.Detailed().find("boom\n"), std::string::npos);
  // The answer fills the empty message from the cause.
  EXPECT_EQ(ToResponse(err).Message, "boom");
}

TEST(ResponseErrorTest, StackIsRecordedWhereTheErrorIsWrappedAndKeptByOuterWraps) {
  Error inner = errors_test_frames::WrapInNamedFrame(Error::New("disk full"));
  EXPECT_NE(inner.Detailed().find("WrapInNamedFrame"), std::string::npos) << inner.Detailed();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(inner.Detailed().rfind("disk full\n", 0), 0u) << inner.Detailed();

  // A later wrap with an empty message answers with its own code but shows the inner text and
  // keeps the stack of the first wrap.
  Error outer = WrapResponseWithField(inner, 400, "name", kCodeInstanceNameCheck, nullptr, "");
  EXPECT_EQ(outer.Response()->Code, kCodeInstanceNameCheck);
  // The fallback passes through two empty messages: outer to inner, then inner to "disk full".
  EXPECT_EQ(outer.Text(), "disk full");
  EXPECT_EQ(outer.Stack(), inner.Stack());

  // A plain error has no stack, so Detailed is its text.
  EXPECT_EQ(Error::New("plain").Detailed(), "plain");
}

TEST(ResponseErrorTest, FormattingConstructors) {
  // The trailing arguments fill the message in order: "t1" as the device type, "r1" as the record.
  Error err = NewResponsef(404, kCodeDriverDeviceNotFound, nlohmann::json{{"id", "r1"}},
                           kMsgDriverDeviceNotFound, "t1", "r1");
  EXPECT_EQ(err.Text(), "未查询到 t1 设备 r1 记录");
  EXPECT_EQ(err.Response()->StatusCode, 404);
  EXPECT_EQ(err.Response()->Data["id"], "r1");

  Error field =
      NewResponseWithField(400, "name", kCodeInstanceNameTaken, nullptr, kMsgInstanceNameTaken);
  EXPECT_EQ(field.Response()->Field, "name");
  EXPECT_EQ(field.Response()->ERR.Text(), "驱动实例名称已被占用");

  // Message and text part ways when both exist: the client gets the formatted "store错误,conn
  // refused", while Text still reports the cause, "x".
  Error wrapped = WrapResponseWithField(Error::New("x"), 401, "", kCodeTokenStore, nullptr,
                                        kMsgTokenStore, "conn refused");
  EXPECT_EQ(wrapped.Response()->Message, "store错误,conn refused");
  EXPECT_EQ(wrapped.Text(), "x");

  // With an empty cause, ERR stays empty and Text has only the message to show.
  Error none = WrapResponseWithField(Error(), 400, "", 1, nullptr, "only message");
  EXPECT_FALSE(none.Response()->ERR);
  EXPECT_EQ(none.Text(), "only message");
}

TEST(ResponseErrorTest, ToResponseConvertsEveryKindOfError) {
  // No error: the internal-server error.
  ResponseError none = ToResponse(Error());
  EXPECT_EQ(none.StatusCode, 500);
  EXPECT_EQ(none.Code, 500);
  EXPECT_EQ(none.Message, "服务器发生错误");

  // A plain error: status and code 400, carrying the error and its text.
  Error plain = Error::New("bad input");
  ResponseError converted = ToResponse(plain);
  EXPECT_EQ(converted.StatusCode, 400);
  EXPECT_EQ(converted.Code, 400);
  EXPECT_EQ(converted.Message, "bad input");
  EXPECT_EQ(converted.ERR.Text(), "bad input");
  EXPECT_EQ(converted.Data.dump(), "{}");

  // A response error is itself; the conversion never touches the shared predefined errors.
  converted.StatusCode = 418;
  converted.Message = "changed";
  EXPECT_EQ(ErrBadRequest().Response()->StatusCode, 400);
  EXPECT_EQ(ErrBadRequest().Response()->Message, "请求发生错误");
  ResponseError own = ToResponse(ErrNotFound());
  EXPECT_EQ(own.StatusCode, 404);
  EXPECT_EQ(own.Code, 100030002);
  EXPECT_EQ(own.Message, "资源不存在");
  EXPECT_EQ(own.ERR.Text(), "资源不存在");
}

TEST(ResponseErrorTest, PredefinedErrors) {
  struct Case {
    const Error& err;
    int64_t status, code;
    const char* message;
    // Data is compared as dumped JSON: the rows with status 400 carry an empty object, the others
    // null.
    const char* data;
  };
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误", "{}"},
      {ErrInvalidParent(), 400, 400, "无效的父级节点", "{}"},
      {ErrNotAllowDeleteWithChild(), 400, 400, "含有子级，不能删除", "{}"},
      {ErrNotAllowDelete(), 400, 400, "资源不允许删除", "{}"},
      {ErrInvalidUserName(), 400, 400, "无效的用户名", "{}"},
      {ErrInvalidPassword(), 400, 400, "无效的密码", "{}"},
      {ErrInvalidUser(), 400, 400, "无效的用户", "{}"},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员", "{}"},
      {ErrNoPerm(), 401, 401, "无访问权限", "null"},
      {ErrInvalidToken(), 401, 401, "令牌失效", "null"},
      {ErrNotToken(), 401, 401, "未找到令牌", "null"},
      {ErrNotFound(), 404, 100030002, "资源不存在", "null"},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许", "null"},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁", "null"},
      {ErrInternalServer(), 500, 500, "服务器发生错误", "null"},
      {ErrMiddlewareTooManyRequests(), 429, 100030004, "请求过于频繁", "null"},
      {ErrTokenInvalid(), 401, 100010002, "无效令牌或者签名方法", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ResponseError* r = c.err.Response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, c.status);
    // Checked apart from the status because the two can differ: ErrNotFound answers 404 with code
    // 100030002.
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->ERR.Text(), c.message);
    EXPECT_EQ(r->Data.dump(), c.data);
    EXPECT_EQ(r->Field, "");
  }
  // Created once: every use is the same value.
  EXPECT_EQ(ErrNotFound().Response(), ErrNotFound().Response());
}

TEST(ResponseErrorTest, LogLineByStatus) {
  Error cause = Error::New("db down");
  // Only the status varies. The message "shown" differs from the cause "db down", which reveals
  // that the log line takes its text from the cause.
  auto at = [&](int64_t status) {
    return LogLineFor(ToResponse(WrapResponseWithField(cause, status, "", 1, nullptr, "shown")));
  };
  // The three statuses give three outcomes: 200 logs nothing, 404 logs the cause without a stack,
  // and 503 logs it with one.
  EXPECT_FALSE(at(200));
  auto client = at(404);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->message, "db down");
  EXPECT_FALSE(client->stack);
  auto server = at(503);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->message, "db down");
  ASSERT_TRUE(server->stack);
  EXPECT_EQ(server->stack->rfind("db down\n", 0), 0u);  // text, then the recorded stack

  // ERR is never set here, so even status 500 yields no line: the message alone is not logged.
  ResponseError bare;
  bare.StatusCode = 500;
  bare.Message = "no cause";
  EXPECT_FALSE(LogLineFor(bare));
}

}  // namespace
}  // namespace errors
