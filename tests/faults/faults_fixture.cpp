/*
 * Brings up the private servers a dialect needs before the base fixture starts, and takes them
 * down after it. The helpers then send requests from many threads or repeat one until it succeeds.
 */
#include "tests/faults/faults_fixture.h"

#include <thread>

#include "tests/e2e/driver_sim_process.h"

namespace faults {

void FaultsFixture::SetUp() {
  // For PostgreSQL with "cluster" added, this ends as "redis etcd pg cluster".
  std::string servers = "redis etcd";
  if (dialect() == e2e::Dialect::kPostgres) servers += " pg";
  if (dialect() == e2e::Dialect::kMySQL) servers += " mysql";
  if (!MoreServers().empty()) servers += " " + MoreServers();
  PrivateServers::Start(servers);
  // A fatal assertion inside Start would return only from Start, so setup has to stop itself.
  ASSERT_FALSE(HasFatalFailure());
  e2e::CommandsFixture::SetUp();
}

void FaultsFixture::TearDownTestSuite() {
  e2e::CommandsFixture::TearDownTestSuite();
  PrivateServers::Stop();
}

std::vector<e2e::CallResult> FaultsFixture::Concurrently(
    int n, const std::function<e2e::CallResult(int)>& call) {
  // Sized up front so that each thread writes its own slot without a lock or reallocation.
  std::vector<e2e::CallResult> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[i] = call(i); });
  for (auto& t : threads) t.join();
  return answers;
}

::testing::AssertionResult FaultsFixture::ServedAgain(const std::string& table,
                                                      const std::string& record,
                                                      const std::string& mark) {
  e2e::CallResult last;
  const bool served = e2e::simproc::Eventually(
      [&] {
        last = Call("POST", "/driver/driver/command", Command(table, record, "start", mark));
        return last.status == 200;
      },
      std::chrono::seconds(30));
  if (served) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not served again; last answer " << last.status << " " << last.body << last.error;
}

}  // namespace faults
