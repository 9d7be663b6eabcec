#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_env.h"

namespace testsupport {

Process::Process(std::string binary, std::vector<std::string> args,
                 std::map<std::string, std::string> env, std::string workdir) {
  binary_ = binary;
  output_path_ = TempDir() + "/output.log";
  int fd = ::open(output_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + output_path_);
  std::vector<std::string> argv_store{binary};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The child starts with no blocked signals, whatever the test runner blocked, and with the
    // default broken-pipe action the test binary itself does without.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fd);
}

Process::~Process() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::string reports = SanitizerReports(Output());
  if (reports.empty()) return;
  // Written to the test's own error stream as well: a failure added after the last test ended
  // is not recorded, the stream always is.
  std::cerr << "sanitizer report of child " << binary_ << " (pid " << pid_ << "):\n"
            << reports << std::endl;
  ADD_FAILURE() << "sanitizer report of child " << binary_ << " (pid " << pid_
                << "), printed above";
}

std::string SanitizerReports(const std::string& output) {
  static constexpr std::array kOpenings = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                           "WARNING: ThreadSanitizer", "runtime error:"};
  static constexpr std::array kSummaries = {
      "SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer", "SUMMARY: ThreadSanitizer",
      "SUMMARY: UndefinedBehaviorSanitizer"};
  size_t first = std::string::npos;
  for (const char* opening : kOpenings) first = std::min(first, output.find(opening));
  size_t last = std::string::npos;
  for (const char* summary : kSummaries) {
    size_t at = output.rfind(summary);
    if (at != std::string::npos && (last == std::string::npos || at > last)) last = at;
  }
  if (first == std::string::npos || last == std::string::npos || last < first) return "";
  first = output.rfind('\n', first);
  first = first == std::string::npos ? 0 : first + 1;
  size_t end = output.find('\n', last);
  return output.substr(first, end == std::string::npos ? std::string::npos : end - first + 1);
}

std::string Process::Output() const {
  std::ifstream in(output_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (Output().find(text) != std::string::npos) return true;
    if (!Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::Running() {
  if (status_) return false;
  Wait(std::chrono::milliseconds(0));
  return !status_;
}

}  // namespace testsupport
