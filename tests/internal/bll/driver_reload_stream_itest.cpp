// Reloads set off by drivers' start streams: the instance read on connect, the reload on connect
// and after the stream ends, and a failed reload reported to the drivers' health checks.
#include "tests/internal/bll/driver_reload_fixture.h"

namespace bll::testing {
namespace {

Json StreamTables() {
  Json t = Json::object();
  for (int i = 1; i <= 7; ++i) t["s7-t" + std::to_string(i)] = Table("s7");
  t["sok-t1"] = Table("sok");
  t["sbad-t1"] = Table("sbad");
  return t;
}

class ReloadStreamTest : public ReloadFixture {
 protected:
  static void SetUpTestSuite() { StartPlatform(StreamTables()); }
  static void TearDownTestSuite() { StopPlatform(); }
  void SetUp() override { Build(/*on_connect=*/true); }

  // The errors the next health check of `id` returns; waits until there are some.
  std::vector<driver::Error> NextErrors(const std::string& id) {
    std::vector<driver::Error> out;
    simtest::Eventually([&] {
      driver::HealthCheckResponse res;
      auto st = clients_.at(id)->HealthCheck(&res, 5s);
      EXPECT_TRUE(st.ok()) << st.error_message();
      out.assign(res.errors().begin(), res.errors().end());
      return !out.empty();
    });
    return out;
  }
};

TEST_F(ReloadStreamTest, ConnectingNodesShareTheTablesAndALeavingNodeHandsThemOn) {
  AddInstance("head", "s7", {{"runMode", "cluster"}, {"device", {{"port", 502}}}});
  const std::vector<std::string> nodes = {"n1", "n2", "n3"};
  for (const auto& n : nodes) AddInstance(n, "s7");
  // One at a time: each connect's reload reaches every node connected so far before the next.
  for (size_t i = 0; i < nodes.size(); ++i) {
    Connect(nodes[i]);
    for (size_t j = 0; j <= i; ++j) {
      ASSERT_TRUE(WaitCount(nodes[j], i - j + 1)) << nodes[j] << " after " << nodes[i];
    }
  }
  EXPECT_EQ(TableIds(Last("n1")), (std::vector<std::string>{"s7-t1", "s7-t2"}));
  EXPECT_EQ(TableIds(Last("n2")), (std::vector<std::string>{"s7-t3", "s7-t4"}));
  EXPECT_EQ(TableIds(Last("n3")), (std::vector<std::string>{"s7-t5", "s7-t6", "s7-t7"}));
  EXPECT_EQ(Last("n1")["device"], (Json{{"port", 502}}));

  clients_.at("n3")->Stop();
  ASSERT_TRUE(WaitCount("n1", 4));
  ASSERT_TRUE(WaitCount("n2", 3));
  EXPECT_EQ(TableIds(Last("n1")), (std::vector<std::string>{"s7-t1", "s7-t2", "s7-t3"}));
  EXPECT_EQ(TableIds(Last("n2")), (std::vector<std::string>{"s7-t4", "s7-t5", "s7-t6", "s7-t7"}));
  EXPECT_EQ(driver_->ServiceOfTable(project_, "s7-t7"), "n2");
}

TEST_F(ReloadStreamTest, StartStreamOfAnUnknownInstanceIsRefused) {
  struct Case {
    const char* id;
    const char* cause;  // after "查询实例错误,"
  } cases[] = {
      {"ghost1", "资源不存在"},  // the project has no instance table yet: the read fails
      {"ghost2", "未查到对应的驱动实例 ghost2"},  // the table holds no such record
  };
  for (const auto& c : cases) {
    auto& client = Connect(c.id, /*wait=*/false, {driverlink::Stream::kStart});
    ASSERT_TRUE(simtest::Eventually(
        [&] { return client.EndStatus(driverlink::Stream::kStart).has_value(); }));
    auto status = *client.EndStatus(driverlink::Stream::kStart);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.id;
    EXPECT_EQ(status.error_message(), std::string("查询实例错误,") + c.cause);
    EXPECT_FALSE(driver_->Service().GetServiceById(c.id).has_value()) << c.id;
    EXPECT_EQ(Count(c.id), 0u);
    AddInstance("other", "s7");
  }
}

TEST_F(ReloadStreamTest, FailedReloadReachesEveryDriverOfTheTypeOnce) {
  AddInstance("ok", "sok", {{"runMode", "one"}});
  Connect("ok");
  ASSERT_TRUE(WaitCount("ok", 1));
  // Its schedule is refused, so every reload of this group fails.
  AddInstance("bad", "sbad",
              {{"runMode", "one"}, {"autoReload", {{"cronExpression", "0 */5 * * *"}}}});
  Connect("bad");
  auto direct = driver_->Reload(ctx_, "", project_, "sbad");
  ASSERT_FALSE(direct.has_value());
  for (const char* id : {"ok", "bad"}) {
    auto errors = NextErrors(id);
    ASSERT_EQ(errors.size(), 1u) << id;
    EXPECT_EQ(errors[0].code(), driver::Error::Start) << id;
    EXPECT_EQ(errors[0].message(), direct.error().Text()) << id;
  }
  // Read and cleared: the next checks have nothing.
  for (const char* id : {"ok", "bad"}) {
    driver::HealthCheckResponse res;
    ASSERT_TRUE(clients_.at(id)->HealthCheck(&res, 5s).ok());
    EXPECT_EQ(res.status(), driver::HealthCheckResponse::SERVING) << id;
    EXPECT_EQ(res.errors_size(), 0) << id;
  }
  EXPECT_EQ(Count("bad"), 0u);
}

}  // namespace
}  // namespace bll::testing
