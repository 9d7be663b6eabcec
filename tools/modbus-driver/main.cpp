// modbus-driver: a driver process that serves Modbus TCP devices to the driver-management
// service. Parses the command line, connects to the service with its identity and runs until
// SIGINT or SIGTERM. Every state change is printed as one line on stdout.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <grpcpp/security/credentials.h>
#include <CLI/CLI.hpp>

#include <driverlink/channel.h>
#include "device.h"
#include "link.h"
#include "poller.h"
#include "requests.h"

namespace {

void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

constexpr auto kEventTimeout = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"modbus-driver: a Modbus TCP driver for the driver-management service"};
  std::string target;
  driverlink::Identity identity{"", "modbus", "Modbus TCP", ""};
  int reconnect_ms = 1000;
  driverlink::ChannelSecurity security;
  app.add_option("-t,--target", target, "host:port of the service's gRPC port")->required();
  app.add_option("--project", identity.project_id, "project id")->required();
  app.add_option("--service-id", identity.service_id, "the driver instance this process runs")
      ->required();
  app.add_option("--driver-id", identity.driver_id, "driver type")->capture_default_str();
  app.add_option("--driver-name", identity.driver_name, "display name")->capture_default_str();
  app.add_option("--reconnect", reconnect_ms, "ms before reopening the streams after one ended")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--tls-ca", security.ca_file, "PEM CA file: connect with TLS");
  app.add_option("--tls-cert", security.cert_file, "PEM client certificate (with --tls-key)");
  app.add_option("--tls-key", security.key_file, "PEM key of the client certificate");
  app.add_option("--tls-server-name", security.server_name,
                 "name the service's certificate carries");
  CLI11_PARSE(app, argc, argv);

  auto credentials = driverlink::MakeCredentials(security);
  if (!credentials) {
    std::fprintf(stderr, "modbus-driver: %s\n", credentials.error().c_str());
    return 2;
  }
  auto creds = *credentials ? *credentials : grpc::InsecureChannelCredentials();

  // Signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  modbusdrv::Device device(PrintLine);
  // Set before the streams open; the poller reports only once a start request gave it a plan,
  // which comes through the link, so it never sees the pointer unset.
  std::unique_ptr<modbusdrv::Link> link;
  modbusdrv::Poller poller(
      device,
      [&link](const nlohmann::json& event) {
        PrintLine("event " + event.dump());
        return link->Event(event.dump(), kEventTimeout);
      },
      PrintLine);
  modbusdrv::Requests requests(device, poller, PrintLine);
  link = std::make_unique<modbusdrv::Link>(
      driverlink::NewChannel(target, creds, security.server_name), identity,
      [&requests](const driverlink::Request& req, const driverlink::Reply& reply) {
        requests.Handle(req, reply);
      },
      std::chrono::milliseconds(reconnect_ms), PrintLine);
  link->Start();
  while (sigwaitinfo(&stop, nullptr) < 0) {
  }
  // Reverse order of use: no new polls, no new requests, then the streams.
  poller.Stop();
  requests.Stop();
  link->Stop();
  PrintLine("stopped");
  return 0;
}
