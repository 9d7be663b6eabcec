/*
 * Starts the driver service as a separate process for end-to-end tests and observes it from
 * outside. A start goes from a ServiceConfig to a YAML file to the running binary, then polls over
 * HTTP until something answers. The remaining helpers make names, occupy ports, and read what the
 * service left in etcd or in the kernel's socket tables.
 */
#include "tests/e2e/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {

std::string UniqueName(const char* base) {
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::vector<etcd::KeyValue> Registered(const std::string& name) {
  auto client = etcd::Client::New({{testsupport::EtcdEndpoint()}, 5, "", ""});
  EXPECT_TRUE(client.has_value());
  if (!client) return {};
  // The closing slash keeps the prefix from also matching longer names: "drv" does not pick up
  // "drv2".
  auto kvs = (*client)->GetPrefix(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                                  "/microservices/" + name + "/");
  EXPECT_TRUE(kvs.has_value());
  (void)(*client)->Close();
  return kvs.value_or(std::vector<etcd::KeyValue>{});
}

PortHolder::PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks a free port at bind, so the number must be read back afterwards
  // with getsockname.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot hold port " << port;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }

std::string ListeningAddress(int port) {
  // The tables print ports as four upper-case hex digits: 8080 is looked up as ":1F90".
  const std::string want = fmt::format(":{:04X}", port);
  // IPv6 sockets (gRPC's) list IPv4-mapped addresses in tcp6; they are given in the IPv4 form.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.find(':');
      // State 0A is a listening socket; connections that merely use the port are skipped.
      if (state != "0A" || colon == std::string::npos || local.substr(colon) != want) continue;
      std::string address = local.substr(0, colon);
      if (address == std::string(32, '0')) return "00000000";
      if (address.size() == 32 && address.starts_with("0000000000000000FFFF0000")) {
        return address.substr(24);
      }
      return address;
    }
  }
  return "";
}

std::string WriteConfig(const ServiceConfig& cfg) {
  std::string dir = testsupport::TempDir();
  std::string redis = cfg.redis_addr.empty() ? testsupport::RedisAddr() : cfg.redis_addr;
  std::ofstream out(dir + "/config.yaml");
  // Placeholders are filled by position. http_yaml lands inside the HTTP block, so its lines must
  // bring their own six-space indent; extra_yaml starts at the top level.
  out << fmt::format(R"(App:
  ServerName: {}
  RunMode: {}
  EtcdConfig: /config/{}/
  Etcd:
    Endpoints: [{}]
    DialTimeout: 5
  Log:
    Level: 5
    Format: text
    Output: stdout
  Database:
    DBType: sqlite3
    Sqlite3:
      Path: {}/driver.db
  Redis:
    Addrs: [{}]
  Server:
    HTTP:
      Host: 127.0.0.1
      Port: {}
      Timeout: {}
{}
    GRPC:
      Host: 127.0.0.1
      Port: {}
      Timeout: 30
  LocaleDir: {}/locales
{}
Timeout: 60
)",
                     cfg.server_name, cfg.run_mode, cfg.server_name, testsupport::EtcdEndpoint(),
                     dir, redis, cfg.http_port, cfg.http_timeout, cfg.http_yaml, cfg.grpc_port, dir,
                     cfg.extra_yaml);
  return dir + "/config.yaml";
}

std::unique_ptr<testsupport::Process> StartService(const ServiceConfig& cfg) {
  auto proc =
      std::make_unique<testsupport::Process>(testsupport::BinaryPath("cmd/driver/driver"),
                                             std::vector<std::string>{"-c", WriteConfig(cfg)});
  std::string url = fmt::format("http://127.0.0.1:{}/driver/health-probe", cfg.http_port);
  // Any HTTP status ends the wait, even a 404, since it proves the server is listening. An early
  // exit or 300 unanswered tries also end it, so callers must check the returned process
  // themselves.
  for (int i = 0; i < 300 && proc->Running(); ++i) {
    if (testsupport::HttpRequest("GET", url, "", {}, 500).status != 0) break;
    usleep(50 * 1000);
  }
  return proc;
}

}  // namespace e2e
