// Child process with a pipe on its standard output.
#include "bench/events/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawns a program with its stdout redirected into a pipe and cuts what it prints into lines on a
// reader thread. Callers of WaitForPrefix scan the stored lines under the mutex and are woken for
// each new one. The destructor ends the process first, so that the reader sees end of file and can
// be joined before the descriptor is closed.
extern char** environ;

namespace benchevents {

Child::Child(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or read() would not report end of file once the
  // child exits and joining the reader would hang.
  close(fds[1]);
  out_ = fds[0];
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  });
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::WaitForPrefix(const std::string& prefix,
                                                std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Lines are kept after a match, so one printed before this call still counts and asking again
  // for the same prefix returns the same first line.
  cv_.wait_for(lock, bound, [&] {
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace benchevents
