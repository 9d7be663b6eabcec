#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::vector<std::string>& TempDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void RemoveTempDirs() {
  for (const auto& d : TempDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

std::string RequireEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with "
                  << "`eval \"$(scripts/test-env.sh start)\"` first";
    throw std::runtime_error(name + " not set");
  }
  return v;
}

std::string RedisAddr() { return RequireEnv("DRIVER_TEST_REDIS_ADDR"); }
std::vector<std::string> RedisClusterAddrs() {
  return Split(RequireEnv("DRIVER_TEST_REDIS_CLUSTER_ADDRS"), ',');
}
std::string EtcdEndpoint() { return RequireEnv("DRIVER_TEST_ETCD_ENDPOINT"); }

DbServer Postgres() {
  return {RequireEnv("DRIVER_TEST_PG_HOST"), std::stoi(RequireEnv("DRIVER_TEST_PG_PORT")),
          RequireEnv("DRIVER_TEST_PG_USER"), std::getenv("DRIVER_TEST_PG_PASSWORD") ? std::getenv("DRIVER_TEST_PG_PASSWORD") : ""};
}

DbServer MySQL() {
  return {RequireEnv("DRIVER_TEST_MYSQL_HOST"), std::stoi(RequireEnv("DRIVER_TEST_MYSQL_PORT")),
          RequireEnv("DRIVER_TEST_MYSQL_USER"), RequireEnv("DRIVER_TEST_MYSQL_PASSWORD")};
}

std::string BinaryPath(const std::string& relative) {
  return std::string(DRIVER_BINARY_DIR) + "/" + relative;
}

std::string SourcePath(const std::string& relative) {
  return std::string(DRIVER_SOURCE_DIR) + "/" + relative;
}

std::string TempDir() {
  static std::once_flag once;
  // The list is built before the handler is registered, so it is destroyed after the handler ran.
  std::call_once(once, [] {
    TempDirs();
    std::atexit(RemoveTempDirs);
  });
  std::string pattern = (std::filesystem::temp_directory_path() / "driver-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  TempDirs().push_back(made);
  return made;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
