// Compiled into every test executable: the service ignores SIGPIPE, so the parts of it that the
// suites run in-process must too, or a write to a connection its peer closed (hiredis writes with
// plain write()) ends the whole test binary instead of failing that one call.
#include <csignal>

namespace {
[[maybe_unused]] const bool kBrokenPipesIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace
