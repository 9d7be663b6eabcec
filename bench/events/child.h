// Child: a program started by the benchmark, its standard output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace benchevents {

class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();  // SIGTERM, then waits
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line starting with `prefix`, once printed within `bound`.
  std::optional<std::string> WaitForPrefix(const std::string& prefix,
                                           std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace benchevents
