// Servers of a fault suite's own: scripts/test-env.sh started in a fresh folder on free ports,
// so that a test can kill and restart them while other suites keep using the shared ones.
// Start() points this process's DRIVER_TEST_* variables at them, which every fixture reads, so
// the service, the simulators and the test's own clients all use the private servers.
#pragma once

#include <string>

namespace faults {

class PrivateServers {
 public:
  // Starts `servers` ("redis etcd pg": names as DRIVER_TEST_ENV_SERVERS takes them) unless this
  // process started them already. Fails the current test (fatal) when they do not answer.
  static void Start(const std::string& servers);
  // Kills one server (redis, etcd, pg, mysql or cluster:PORT), keeping its data.
  static void Halt(const std::string& server);
  // Starts again what was halted and waits until it answers (fatal failure when it does not).
  static void Resume();
  // Stops every server and removes the folder.
  static void Stop();
  // The cluster's node ports, when the cluster was started.
  static int ClusterPort(int node);
};

}  // namespace faults
