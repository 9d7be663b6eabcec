// Starts the `driver` binary on a temporary configuration that points at the test servers.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace e2e {

struct ServiceConfig {
  std::string server_name;  // unique per test
  int http_port = 0;
  int grpc_port = 0;
  std::string extra_yaml;   // appended below App:, indented by two blanks
  std::string redis_addr;   // default: the test Redis
  std::string run_mode = "debug";
};

// Writes the configuration into a fresh directory and returns the file's path.
std::string WriteConfig(const ServiceConfig& cfg);

// Starts the service and waits for its HTTP port to answer; nullptr-safe process on failure.
std::unique_ptr<testsupport::Process> StartService(const ServiceConfig& cfg);

}  // namespace e2e
