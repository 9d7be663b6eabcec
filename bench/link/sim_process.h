// A driver-sim child process whose standard output is read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchlink {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();  // SIGTERM, then waits
  // True once a line equal to `line` was printed within `bound`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace benchlink
