// A child process for end-to-end tests: started with arguments and extra environment, its
// standard output and error captured to files, waited for with a bound, killed on destruction.
// The child inherits the test's environment, so a sanitizer build's ASAN_OPTIONS, UBSAN_OPTIONS
// and TSAN_OPTIONS reach it too; a sanitizer report in its output fails the running test when
// the process object is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  Process(std::string binary, std::vector<std::string> args,
          std::map<std::string, std::string> env = {}, std::string workdir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the process wrote so far (stdout and stderr interleaved in one file).
  std::string Output() const;
  // Waits until the output contains `text`; false when the bound passes or the process ended.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound);
  void Signal(int sig);
  // Exit status once the process ended within `bound` (128 + signal when killed by one).
  std::optional<int> Wait(std::chrono::milliseconds bound);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::string output_path_;
  std::optional<int> status_;
  std::string binary_;
};

// The sanitizer reports (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
// ThreadSanitizer) in a process's output, from the first report's opening line to the last
// report's summary line; empty when there is none.
std::string SanitizerReports(const std::string& output);

}  // namespace testsupport
