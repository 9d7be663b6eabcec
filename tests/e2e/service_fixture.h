// Starts the `driver` binary on a temporary configuration that points at the test servers, and
// the helpers the end-to-end suites share (unique names, the registry, ports).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/etcd/client.h"

#include "tests/support/process.h"

namespace e2e {

struct ServiceConfig {
  std::string server_name;  // unique per test
  int http_port = 0;
  int grpc_port = 0;
  std::string extra_yaml;  // appended below App:, indented by two blanks
  std::string redis_addr;  // default: the test Redis
  std::string run_mode = "debug";
  int http_timeout = 30;  // App.Server.HTTP.Timeout
  std::string http_yaml;  // appended below App.Server.HTTP, indented by six blanks
};

// A name no other test (or earlier run) uses: `base`, the process id and a counter of the clock.
std::string UniqueName(const char* base);

// The keys registered under "/microservices/<name>/" in the test etcd.
std::vector<etcd::KeyValue> Registered(const std::string& name);

// A socket listening on 127.0.0.1:`port` (a free one when 0), without SO_REUSEPORT, so that no
// server can bind the port while it is open.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The local address a listening TCP socket of this machine's network namespace is bound to on
// `port`, as /proc/net/tcp writes it ("0100007F" for 127.0.0.1, "00000000" for every
// interface, also for an IPv6 socket bound to every address); empty when nothing listens there.
std::string ListeningAddress(int port);

// Writes the configuration into a fresh directory and returns the file's path.
std::string WriteConfig(const ServiceConfig& cfg);

// Starts the service and waits for its HTTP port to answer; nullptr-safe process on failure.
std::unique_ptr<testsupport::Process> StartService(const ServiceConfig& cfg);

}  // namespace e2e
