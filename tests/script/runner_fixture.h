// Shared pieces of the script runner tests: a runner for the whole suite, error checks and a
// bounded wait for calls that might never return.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "errors/response_error.h"
#include "script/runner.h"

namespace script::testing {

// The runner shared by the tests that need no special settings (starting one costs a few
// contexts), made on first use.
struct SharedRunnerHolder {
  std::once_flag made;
  std::unique_ptr<Runner> runner;
};
inline SharedRunnerHolder& SharedRunnerState() {
  static SharedRunnerHolder holder;
  return holder;
}

// Releases the shared runner when the tests end, before the process's exit handlers: its script
// threads must end while the libraries they used can still free their per-thread state (OpenSSL's
// is otherwise left behind, and LeakSanitizer reports it).
class SharedRunnerRelease : public ::testing::Environment {
 public:
  void TearDown() override { SharedRunnerState().runner.reset(); }
};
inline ::testing::Environment* const kSharedRunnerRelease =
    ::testing::AddGlobalTestEnvironment(new SharedRunnerRelease);

inline Runner& SharedRunner() {
  auto& state = SharedRunnerState();
  std::call_once(state.made, [&] {
    auto r = Runner::New();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (r) state.runner = std::move(*r);
  });
  return *state.runner;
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

// Runs `fn` on a thread of its own and waits at most `limit` for it to return. One that does not
// is left running on its detached thread, so that the test reports the hang instead of hanging:
// `fn` must own (by copy or shared pointer) everything it uses.
template <typename Fn>
bool EndsWithin(std::chrono::milliseconds limit, Fn fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace script::testing
