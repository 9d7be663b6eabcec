// etcd killed and started again while the service runs: commands keep being served from the
// platform services the client already knows, the auto-reload schedule keeps sending changed
// settings, and once
// etcd is back the service's registration is there (renewed or restored on its own) and the
// platform client still finds its services.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/driver_sim_process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/faults/faults_fixture.h"

namespace faults {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class EtcdFaultsTest : public FaultsFixture {};

TEST_P(EtcdFaultsTest, ServingScheduleAndRegistrationOutliveAnEtcdRestart) {
  const std::string svc = "svc-etcd-" + Unique();
  auto made = Call("POST", "/driver/driverInstance",
                   {{"id", svc},
                    {"name", "inst-" + svc},
                    {"driverType", e2e::kDriverType},
                    {"groupId", e2e::kCmdGroup},
                    {"runMode", "one"},
                    {"distributed", "all"},
                    {"autoReload", {{"disable", false}, {"cronExpression", "@every 1s"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto sim = ConnectAs(svc);
  ASSERT_FALSE(HasFatalFailure());
  auto reload = Call("POST", std::string("/driver/driver/") + e2e::kCmdGroup + "/change/config",
                     Json::object());
  ASSERT_EQ(reload.status, 200) << reload.body;
  ASSERT_EQ(e2e::Registered(ServerName()).size(), 1u);
  auto starts = [&] { return RequestLines(*sim, "start").size(); };

  // The schedule sends the group's documents again when they changed: the instance's device
  // settings change every few seconds while etcd is away.
  auto change_device = [&](int n) {
    auto r =
        Call("PATCH", "/driver/driverInstance/" + svc, {{"device", {{"settings", {{"poll", n}}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  PrivateServers::Halt("etcd");
  ASSERT_FALSE(HasFatalFailure());
  const size_t starts_at_halt = starts();
  // Longer than the registration's lease, so a registration that was not kept alive is gone.
  const std::string mark = "etcd-" + Unique();
  for (int i = 0; i < 4; ++i) {
    change_device(i);
    auto r = Call("POST", "/driver/driver/command",
                  Command(e2e::kCmdTable, e2e::kRecord1, "start", mark));
    EXPECT_EQ(r.status, 200) << r.body;
    std::this_thread::sleep_for(5s);
  }
  const size_t starts_while_away = starts() - starts_at_halt;
  std::printf("scheduled reloads while etcd was away (20 s, 4 changes): %zu\n", starts_while_away);
  EXPECT_GE(starts_while_away, 4u) << "the schedule stopped while etcd was away";

  PrivateServers::Resume();
  ASSERT_FALSE(HasFatalFailure());
  // Past the lease of 15 s after the restart: a registration not renewed would have expired.
  std::this_thread::sleep_for(17s);
  EXPECT_TRUE(
      e2e::simproc::Eventually([&] { return e2e::Registered(ServerName()).size() == 1; }, 60s))
      << ServiceOutput();
  auto after = Call("POST", "/driver/driver/command",
                    Command(e2e::kCmdTable, e2e::kRecord2, "start", mark + "-after"));
  EXPECT_EQ(after.status, 200) << after.body;
  const size_t before_last = starts();
  change_device(100);
  EXPECT_TRUE(e2e::simproc::Eventually([&] { return starts() > before_last; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(SQLite, EtcdFaultsTest, ::testing::Values(e2e::Dialect::kSQLite),
                         e2e::DialectParamName);

}  // namespace
}  // namespace faults
