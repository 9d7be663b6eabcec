// Clean-ups: every component that holds a resource is created together with a function that
// releases it. A CleanupStack runs the collected functions once, newest first.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace util {

using Cleanup = std::function<void()>;

class CleanupStack {
 public:
  void Push(Cleanup cleanup) {
    std::lock_guard lock(mu_);
    if (cleanup) stack_.push_back(std::move(cleanup));
  }

  // Runs every clean-up in reverse order of Push; later calls do nothing.
  void Run() {
    std::vector<Cleanup> stack;
    {
      std::lock_guard lock(mu_);
      stack.swap(stack_);
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) (*it)();
  }

  // One clean-up that runs the whole stack.
  Cleanup Release() {
    auto self = std::make_shared<CleanupStack>();
    {
      std::lock_guard lock(mu_);
      self->stack_.swap(stack_);
    }
    return [self] { self->Run(); };
  }

 private:
  std::mutex mu_;  // guards stack_
  std::vector<Cleanup> stack_;
};

}  // namespace util
