// A private etcd server for the few tests that change the server itself (turn authentication on,
// kill and restart it), which the shared server of scripts/test-env.sh must never see.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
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

  void Signal(int sig) { process_->Signal(sig); }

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
