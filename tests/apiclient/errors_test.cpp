#include "apiclient/errors.h"

#include <gtest/gtest.h>

#include "errors/response_error.h"

namespace apiclient {
namespace {

TEST(ClientErrorTest, TextForms) {
  struct Case {
    ResponseError err;
    const char* want;
  };
  const Case cases[] = {
      {{"a", errors::Error::New("b")}, "message: a, err: b"},
      {{"", errors::Error::New("b")}, "b"},
      {{"a", errors::Error()}, "a"},
      {{"", errors::Error()}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    errors::Error converted = c.err;
    EXPECT_EQ(converted.Text(), c.want);
  }
}

TEST(ClientErrorTest, NestedClientErrorOfAFailedReply) {
  // A reply with status false, info x and detail y.
  ResponseError inner{"响应不成功, y", errors::Error()};
  ResponseError outer{"x", inner};
  EXPECT_EQ(outer.Text(), "message: x, err: 响应不成功, y");
  ResponseError no_info{"", inner};
  EXPECT_EQ(no_info.Text(), "响应不成功, y");

  // As a plain error it answers like any other plain error: code 400 with its text.
  errors::ResponseError answer = errors::ToResponse(outer);
  EXPECT_EQ(answer.Code, 400);
  EXPECT_EQ(answer.Message, "message: x, err: 响应不成功, y");
}

}  // namespace
}  // namespace apiclient
