#include "errors/response_error.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(ResponseErrorTest, New400ResponseCarriesCodeMessageAndEmptyObjectData) {
  Error err = New400Response(130030017, "数据为空");
  const ResponseError* r = err.Response();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 130030017);
  EXPECT_EQ(r->Message, "数据为空");
  EXPECT_EQ(r->Field, "");
  EXPECT_EQ(r->Data.dump(), "{}");
  EXPECT_EQ(err.Text(), "数据为空");
}

TEST(ResponseErrorTest, WrapWithEmptyMessageShowsCauseTextAndRecordsStack) {
  Error err = WrapResponseWithField(Error::New("boom"), 400, "", 130010032, nullptr, "");
  ASSERT_NE(err.Response(), nullptr);
  EXPECT_EQ(err.Response()->Message, "");
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_FALSE(err.Stack().empty());
  EXPECT_NE(err.Detailed().find("boom\n"), std::string::npos);
}

}  // namespace
}  // namespace errors
