// Start-up and lifecycle of the service process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/util/cleanup.h"

namespace internal {

inline constexpr const char* kVersion = "v4.0.4";

struct Options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(Options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Loads the configuration (ending the process on failure), creates the logger, wires the
// components and starts the servers. Returns the clean-up of everything it started.
errors::Result<util::Cleanup> Init(const base::Context& ctx, const std::vector<Option>& options);

// Blocks the stop signals, calls `init`, then waits for a signal: SIGHUP is logged and ignored;
// SIGINT, SIGTERM and SIGQUIT run the clean-up (deregistration, the servers' stop after their
// calls in flight, then the components in reverse order), log "服务退出", pause a second and
// end the process with status 0. Returns only when `init` fails.
errors::Error Run(const base::Context& ctx,
                  const std::function<errors::Result<util::Cleanup>()>& init);

// The exit status of a process whose start failed with `err`: 1 when a server could not start
// or the instance could not be registered, 0 for the other start-up failures.
int StartFailureStatus(const errors::Error& err);

// Blocks the signals Run waits for in the calling thread; call before any thread starts so that
// every thread inherits the mask.
void BlockStopSignals();

}  // namespace internal
