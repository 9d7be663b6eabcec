#include "tests/e2e/service_fixture.h"

#include <fstream>

#include <fmt/format.h>

#include "tests/support/http_client.h"
#include "tests/support/test_env.h"

namespace e2e {

std::string WriteConfig(const ServiceConfig& cfg) {
  std::string dir = testsupport::TempDir();
  std::string redis = cfg.redis_addr.empty() ? testsupport::RedisAddr() : cfg.redis_addr;
  std::ofstream out(dir + "/config.yaml");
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
      Timeout: 30
    GRPC:
      Host: 127.0.0.1
      Port: {}
      Timeout: 30
  LocaleDir: {}/locales
{}
Timeout: 60
)",
                     cfg.server_name, cfg.run_mode, cfg.server_name, testsupport::EtcdEndpoint(), dir, redis,
                     cfg.http_port, cfg.grpc_port, dir, cfg.extra_yaml);
  return dir + "/config.yaml";
}

std::unique_ptr<testsupport::Process> StartService(const ServiceConfig& cfg) {
  auto proc = std::make_unique<testsupport::Process>(testsupport::BinaryPath("cmd/driver/driver"),
                                                     std::vector<std::string>{"-c", WriteConfig(cfg)});
  std::string url = fmt::format("http://127.0.0.1:{}/driver/health-probe", cfg.http_port);
  for (int i = 0; i < 300 && proc->Running(); ++i) {
    if (testsupport::HttpRequest("GET", url, "", {}, 500).status != 0) break;
    usleep(50 * 1000);
  }
  return proc;
}

}  // namespace e2e
