// platform-sim: serves the platform services the driver service calls (tokens, table schemas and
// data, users, logs, flows, flow engine) from a JSON fixture over gRPC, registers itself in the
// etcd registry under those services' names, and records every call it receives.
//
//   platform-sim --fixture f.json --etcd 127.0.0.1:2379 --metadata sim=t1 --record calls.jsonl
// Prints "platform-sim listening on <host>:<port>" once serving and registered; SIGHUP reads the
// fixture again ("platform-sim reloaded <file>"); stops on SIGINT or SIGTERM (deregistering
// first).
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>

#include "recorder.h"
#include "service/app/registrar_etcd.h"
#include "service/etcd/client.h"
#include "service/util/ids.h"
#include "services.h"
#include "state.h"

namespace {

std::map<std::string, std::string> ParsePairs(const std::vector<std::string>& pairs) {
  std::map<std::string, std::string> out;
  for (const auto& p : pairs) {
    auto eq = p.find('=');
    if (eq == std::string::npos) throw CLI::ValidationError("--metadata", p + " is not key=value");
    out[p.substr(0, eq)] = p.substr(eq + 1);
  }
  return out;
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The fixture file as JSON; discarded when it cannot be read or parsed.
nlohmann::json ReadFixture(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// Waits for SIGINT or SIGTERM; each SIGHUP in between reads the fixture again.
void ServeSignals(platformsim::State& state, const std::string& fixture_path) {
  sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGHUP) return;
    auto fixture = ReadFixture(fixture_path);
    if (fixture.is_discarded()) {
      std::cerr << "platform-sim: cannot read fixture " << fixture_path << ", kept the old one\n";
      continue;
    }
    state.Replace(std::move(fixture));
    std::cout << "platform-sim reloaded " << fixture_path << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Simulated platform services for the driver service"};
  std::string fixture_path, host = "127.0.0.1", ns = etcd::kRegistryNamespace, record_path;
  std::vector<std::string> etcd_endpoints, metadata;
  std::vector<std::string> names = {"spm", "core", "flow", "flow-engine"};
  int port = 0;
  cli.add_option("--fixture", fixture_path, "JSON fixture with the platform's data")->required();
  cli.add_option("--etcd", etcd_endpoints, "etcd endpoints; without them nothing is registered");
  cli.add_option("--host", host, "address to listen on and to register");
  cli.add_option("--port", port, "port to listen on; 0 picks a free one");
  cli.add_option("--name", names, "service names to register as")->capture_default_str();
  cli.add_option("--metadata", metadata, "registry metadata key=value (repeatable)");
  cli.add_option("--namespace", ns, "registry namespace")->capture_default_str();
  cli.add_option("--record", record_path, "file that receives one JSON line per call");
  CLI11_PARSE(cli, argc, argv);

  // Signals are taken by sigwait in the main thread only.
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto fixture = ReadFixture(fixture_path);
  if (fixture.is_discarded()) {
    std::cerr << "platform-sim: cannot read fixture " << fixture_path << "\n";
    return 2;
  }
  std::map<std::string, std::string> md;
  try {
    md = ParsePairs(metadata);
  } catch (const CLI::Error& e) {
    return cli.exit(e);
  }

  platformsim::State state(std::move(fixture));
  platformsim::Recorder recorder(record_path);
  platformsim::Services services(state, recorder);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound);
  services.RegisterAll(builder);
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::cerr << "platform-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }

  std::shared_ptr<etcd::Client> etcd_client;
  std::unique_ptr<app::EtcdRegistry> registry;
  std::vector<etcd::ServiceInstance> instances;
  if (!etcd_endpoints.empty()) {
    auto made = etcd::Client::New(etcd::Settings{etcd_endpoints, 10, "", ""});
    if (!made) {
      std::cerr << "platform-sim: etcd: " << made.error().Text() << "\n";
      return 1;
    }
    etcd_client = *made;
    app::RegistryOptions options;
    options.Namespace = ns;
    registry = std::make_unique<app::EtcdRegistry>(etcd_client, options);
    std::string endpoint = "grpc://" + host + ":" + std::to_string(bound);
    for (const auto& name : names) {
      etcd::ServiceInstance inst{util::NewUUID(), name, "", md, {endpoint}};
      auto st = registry->Register(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                                   inst);
      if (!st) {
        std::cerr << "platform-sim: register " << name << ": " << st.error().Text() << "\n";
        return 1;
      }
      instances.push_back(std::move(inst));
    }
  }
  std::cout << "platform-sim listening on " << host << ":" << bound << std::endl;

  ServeSignals(state, fixture_path);
  for (const auto& inst : instances) {
    (void)registry->Deregister(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                               inst);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  registry.reset();
  if (etcd_client) (void)etcd_client->Close();
  return 0;
}
