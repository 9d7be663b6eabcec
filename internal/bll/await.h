// The hand-over of an asynchronous outcome, and the wait for one.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "errors/error.h"

namespace bll {

// The outcome of an asynchronous operation, handed over once.
template <typename T>
using Done = std::function<void(errors::Result<T>)>;

// Starts an asynchronous operation and waits for its outcome. Every operation ends its own wait,
// so this wait ends too.
template <typename T>
errors::Result<T> Await(const std::function<void(Done<T>)>& start) {
  auto promise = std::make_shared<std::promise<errors::Result<T>>>();
  auto future = promise->get_future();
  start([promise](errors::Result<T> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace bll
