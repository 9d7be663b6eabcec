// Shared pieces of the script runner tests: a runner for the whole suite and error checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/response_error.h"
#include "script/runner.h"

namespace script::testing {

// One runner for the tests that need no special settings (starting one costs a few contexts).
inline Runner& SharedRunner() {
  static std::unique_ptr<Runner> runner = [] {
    auto r = Runner::New();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }();
  return *runner;
}

inline std::unique_ptr<Runner> NewRunner(Settings settings) {
  auto r = Runner::New(settings);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// A failure is a response error with status 400, `code`, and a text containing `part`.
template <typename T>
::testing::AssertionResult FailsWith(const errors::Result<T>& r, int64_t code,
                                     const std::string& part) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  const errors::ResponseError* resp = r.error().Response();
  if (!resp) return ::testing::AssertionFailure() << "plain error: " << r.error().Text();
  if (resp->Code != code || resp->StatusCode != 400) {
    return ::testing::AssertionFailure()
           << "code " << resp->Code << " status " << resp->StatusCode << ": " << r.error().Text();
  }
  if (r.error().Text().find(part) == std::string::npos) {
    return ::testing::AssertionFailure()
           << "text \"" << r.error().Text() << "\" lacks \"" << part << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace script::testing
