#include "tests/faults/faults_fixture.h"

#include <thread>

namespace faults {

void FaultsFixture::SetUp() {
  std::string servers = "redis etcd";
  if (dialect() == e2e::Dialect::kPostgres) servers += " pg";
  if (dialect() == e2e::Dialect::kMySQL) servers += " mysql";
  if (!MoreServers().empty()) servers += " " + MoreServers();
  PrivateServers::Start(servers);
  ASSERT_FALSE(HasFatalFailure());
  e2e::CommandsFixture::SetUp();
}

void FaultsFixture::TearDownTestSuite() {
  e2e::CommandsFixture::TearDownTestSuite();
  PrivateServers::Stop();
}

std::vector<e2e::CallResult> FaultsFixture::Concurrently(
    int n, const std::function<e2e::CallResult(int)>& call) {
  std::vector<e2e::CallResult> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[i] = call(i); });
  for (auto& t : threads) t.join();
  return answers;
}

}  // namespace faults
