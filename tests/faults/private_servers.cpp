/*
 * Runs one private set of test servers for the whole process by calling a shell script with start,
 * halt and stop. Start picks a folder and ports once and keeps them in a single static state; each
 * script run gets those settings, so a halted server comes back at the same address. The export
 * lines a successful run prints become this process's environment variables. Halt and Resume work
 * on what Start stored, so Start has to come first, and Stop clears the state so that a later
 * Start begins afresh.
 */
#include "tests/faults/private_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// An empty `dir` means nothing has been started; Start and Stop both branch on it.
struct State {
  std::string dir;
  std::string servers;
  std::map<std::string, std::string> settings;  // DRIVER_TEST_ENV_* for the script
  std::vector<int> cluster;
};

State& Current() {
  static State state;
  return state;
}

bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a bind on loopback is tried, and its result is taken before the close gives the port
  // back.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// A port below the ephemeral range whose cluster bus port (port + 10000) is free too.
int FreeNodePort() {
  static std::mt19937 pick(std::random_device{}());
  for (;;) {
    // The largest pick, 22999, puts the bus port at 32999, well under the 65535 limit.
    const int port = std::uniform_int_distribution<int>(20000, 22999)(pick);
    if (PortIsFree(port) && PortIsFree(port + 10000)) return port;
  }
}

// Runs the script with the folder's settings; its `export` lines are applied to this process.
bool RunScript(const std::vector<std::string>& args, std::string* output) {
  testsupport::Process script(testsupport::SourcePath("scripts/test-env.sh"), args,
                              Current().settings);
  auto status = script.Wait(180s);
  *output = script.Output();
  // A script still running after 180 s leaves `status` empty, which also differs from 0. The
  // output is stored before this check so callers can print it with the failure.
  if (status != 0) return false;
  std::istringstream in(*output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("export ", 0) != 0) continue;
    // Splits at the first '=', so "export A=b=c" sets A to "b=c".
    const auto eq = line.find('=');
    ::setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

}  // namespace

void PrivateServers::Start(const std::string& servers) {
  State& s = Current();
  if (!s.dir.empty()) {
    // The text is compared as it stands: the same names in another order run the script again,
    // with folder and ports unchanged.
    if (s.servers == servers) return;
    s.servers = s.settings["DRIVER_TEST_ENV_SERVERS"] = servers;  // start what is missing
    std::string out;
    ASSERT_TRUE(RunScript({"start"}, &out)) << out;
    return;
  }
  // PostgreSQL runs as its own user, which must reach its folder.
  const std::string parent = testsupport::TempDir();
  // Adds search permission only, keeping the other bits: a folder with mode 0700 becomes 0711,
  // which can be passed through but not listed.
  std::filesystem::permissions(
      parent, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
      std::filesystem::perm_options::add);
  // Set before the script runs, so Stop still cleans up after a start that failed halfway.
  s.dir = parent + "/servers";
  s.servers = servers;
  s.cluster = {FreeNodePort(), FreeNodePort(), FreeNodePort()};
  s.settings = {
      {"DRIVER_TEST_ENV_DIR", s.dir},
      {"DRIVER_TEST_ENV_SERVERS", servers},
      {"DRIVER_TEST_ENV_REDIS_PORT", std::to_string(testsupport::FreePort())},
      {"DRIVER_TEST_ENV_CLUSTER_PORTS", std::to_string(s.cluster[0]) + " " +
                                            std::to_string(s.cluster[1]) + " " +
                                            std::to_string(s.cluster[2])},
      {"DRIVER_TEST_ENV_ETCD_PORT", std::to_string(testsupport::FreePort())},
      {"DRIVER_TEST_ENV_ETCD_PEER_PORT", std::to_string(testsupport::FreePort())},
      {"DRIVER_TEST_ENV_PG_PORT", std::to_string(testsupport::FreePort())},
      {"DRIVER_TEST_ENV_MYSQL_PORT", std::to_string(testsupport::FreePort())},
  };
  std::string out;
  ASSERT_TRUE(RunScript({"start"}, &out)) << out;
}

void PrivateServers::Halt(const std::string& server) {
  std::string out;
  ASSERT_TRUE(RunScript({"halt", server}, &out)) << out;
}

void PrivateServers::Resume() {
  std::string out;
  ASSERT_TRUE(RunScript({"start"}, &out)) << out;
}

void PrivateServers::Stop() {
  State& s = Current();
  if (s.dir.empty()) return;
  std::string out;
  // EXPECT rather than ASSERT, so the state is reset even when the script fails.
  EXPECT_TRUE(RunScript({"stop"}, &out)) << out;
  s = State{};
}

// `node` counts from 0 to 2; at() throws for other values, and for every value before Start.
int PrivateServers::ClusterPort(int node) { return Current().cluster.at(node); }

}  // namespace faults
