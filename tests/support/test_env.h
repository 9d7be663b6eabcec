// Access to the servers started by scripts/test-env.sh and to the build's own binaries.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The value of the environment variable `name`, which scripts/test-env.sh exports. Fails the
// current test (fatal) when it is missing, so an integration suite never passes without servers.
std::string RequireEnv(const std::string& name);

// Host:port of the standalone Redis, the three cluster seeds, the etcd client endpoint.
std::string RedisAddr();
std::vector<std::string> RedisClusterAddrs();
std::string EtcdEndpoint();

struct DbServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};
DbServer Postgres();
DbServer MySQL();

// Path of a binary built by this build tree, e.g. "cmd/driver/driver".
std::string BinaryPath(const std::string& relative);
// Path below the source tree, e.g. "configs/config.yaml".
std::string SourcePath(const std::string& relative);
// A fresh, empty temporary directory, removed at process exit.
std::string TempDir();
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport
