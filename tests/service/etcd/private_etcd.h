// A private etcd server for the few tests that change the server itself (turn authentication on,
// kill and restart it), which the shared server of scripts/test-env.sh must never see.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace etcdtest {

class PrivateEtcd {
 public:
  explicit PrivateEtcd(std::vector<std::string> extra_args = {})
      : dir_(testsupport::TempDir()),
        port_(testsupport::FreePort()),
        peer_port_(testsupport::FreePort()),
        extra_args_(std::move(extra_args)) {}

  // Starts (or restarts, on the same ports and data) and waits until it serves clients.
  void Start() {
    std::string client = "http://127.0.0.1:" + std::to_string(port_);
    std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    std::vector<std::string> args{"--name",
                                  "n1",
                                  "--data-dir",
                                  dir_ + "/data",
                                  "--listen-client-urls",
                                  client,
                                  "--advertise-client-urls",
                                  client,
                                  "--listen-peer-urls",
                                  peer,
                                  "--initial-advertise-peer-urls",
                                  peer,
                                  "--initial-cluster",
                                  "n1=" + peer,
                                  "--initial-cluster-state",
                                  "new"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    process_ = std::make_unique<testsupport::Process>("/usr/bin/etcd", args);
    ASSERT_TRUE(process_->WaitForOutput("ready to serve client requests", std::chrono::seconds(15)))
        << process_->Output();
  }

  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
  }

  // Stops the server process (SIGSTOP) and waits until it is stopped: connections stay open but
  // nothing answers. Resume() lets it go on.
  void Pause() {
    process_->Signal(SIGSTOP);
    std::string stat_path = "/proc/" + std::to_string(process_->pid()) + "/stat";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(stat_path);
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "etcd did not stop";
  }
  void Resume() { process_->Signal(SIGCONT); }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs etcdctl against this server; fails the test when it exits non-zero.
  void Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--endpoints=" + Endpoint());
    testsupport::Process ctl("/usr/bin/etcdctl", args, {{"ETCDCTL_API", "3"}});
    auto status = ctl.Wait(std::chrono::seconds(10));
    ASSERT_EQ(status, std::optional<int>(0)) << ctl.Output();
  }

 private:
  std::string dir_;
  int port_;
  int peer_port_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<testsupport::Process> process_;
};

}  // namespace etcdtest
