// driver-sim processes for the end-to-end link tests: start one with an identity, stop it the way
// an operator would, wait for a condition with a bound, and make names unique per run.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace e2e::simproc {

inline std::string Unique(const char* base) {
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// A driver-sim connected to 127.0.0.1:`port` as driver type "modbus" of `project`.
inline std::unique_ptr<testsupport::Process> StartSim(int port, const std::string& project,
                                                      const std::string& service_id,
                                                      std::vector<std::string> extra) {
  std::vector<std::string> args = {"--target",      "127.0.0.1:" + std::to_string(port),
                                   "--project",     project,
                                   "--driver-id",   "modbus",
                                   "--driver-name", "Modbus 驱动",
                                   "--service-id",  service_id};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<testsupport::Process>(
      testsupport::BinaryPath("tools/driver-sim/driver-sim"), args);
}

// Stops a sim the way an operator would and checks that it ended cleanly.
inline void StopSim(testsupport::Process& sim) {
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), std::optional<int>(0)) << sim.Output();
}

// Waits until `pred` holds or the bound passes; returns the last value of `pred`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace e2e::simproc
