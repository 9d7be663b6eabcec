// FaultsFixture: the commands fixture (the service, platform-sim, backend-sim and driver-sims, see
// tests/e2e/commands_fixture.h) on private servers: Redis, etcd and the dialect's database are
// this test process's own (PrivateServers), so a test may kill and restart them. Each fault test
// runs in a process of its own (CTest runs one test per process), so nothing a test breaks is
// seen by another.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tests/e2e/commands_fixture.h"
#include "tests/faults/private_servers.h"

namespace faults {

class FaultsFixture : public e2e::CommandsFixture {
 public:
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  // Servers beyond Redis, etcd and the dialect's database ("cluster").
  virtual std::string MoreServers() const { return ""; }

  // Runs `call` on threads of its own `n` times at once and returns the answers once all came
  // back (each call carries its own bound: the HTTP client's).
  std::vector<e2e::CallResult> Concurrently(int n, const std::function<e2e::CallResult(int)>& call);

  // Whether a "start" command for `record` of `table` succeeds within 30 s of tries: the service
  // serves it again after a fault. The failure names the last answer.
  ::testing::AssertionResult ServedAgain(const std::string& table, const std::string& record,
                                         const std::string& mark);
};

// A bound on how long a caller may wait for its answer in these tests: well past every wait the
// service's own settings allow here, short of a hang.
inline constexpr auto kAnswerBound = std::chrono::seconds(45);

}  // namespace faults
