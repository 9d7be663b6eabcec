// Reload of an instance group over real parts: how the tables are divided among the connected
// instances, the exact configuration document, the table-to-instance record, and the failures.
#include <chrono>

#include "errors/response_error.h"
#include "tests/internal/bll/driver_reload_fixture.h"

namespace bll::testing {
namespace {

Json Rec(const std::string& id, const std::string& name, Json extra = Json::object()) {
  Json r = {{"id", id}, {"name", name}, {"device", {{"settings", {{"slave", id}}}}}};
  r.merge_patch(extra);
  return r;
}

Json ReloadTables() {
  Json t = Json::object();
  // Seven tables of group g7; t1 has one disabled record among two that serve, t3 only records
  // that are disabled or switched off.
  for (int i = 1; i <= 7; ++i) t["g7-t" + std::to_string(i)] = Table("g7");
  t["g7-t1"] = Table("g7", {Rec("r1", "泵1"), Rec("r2", "泵2", {{"disable", true}}),
                            Rec("r3", "泵3", {{"off", false}, {"disable", false}})});
  t["g7-t3"] =
      Table("g7", {Rec("r1", "阀1", {{"disable", true}}), Rec("r2", "阀2", {{"off", true}})});
  for (const char* g : {"g2", "ga", "gd", "gn", "gf", "gx"}) {
    t[std::string(g) + "-t1"] = Table(g);
    t[std::string(g) + "-t2"] = Table(g);
  }
  t["ga-t3"] = Table("ga");
  return t;
}

const Json kHeadDevice = {{"host", "10.0.0.1"}, {"port", 502}};

class ReloadTest : public ReloadFixture {
 protected:
  static void SetUpTestSuite() { StartPlatform(ReloadTables()); }
  static void TearDownTestSuite() { StopPlatform(); }

  void SetUp() override { Build(/*on_connect=*/false); }

  // A group with a "cluster" head (not connected) and the nodes `nodes`, all connected.
  void ClusterGroup(const std::string& group, const std::vector<std::string>& nodes,
                    const std::string& rule = "average") {
    AddInstance(group + "-head", group,
                {{"runMode", "cluster"}, {"distributed", rule}, {"device", kHeadDevice}});
    for (const auto& n : nodes) {
      AddInstance(n, group, {{"distributed", rule}, {"device", {{"own", n}}}});
      Connect(n);
    }
  }

  errors::Status Reload(const std::string& group) {
    return driver_->Reload(ctx_, "", project_, group);
  }
};

TEST_F(ReloadTest, AverageDividesSevenTablesTwoTwoThreeWithTheHeadsDevice) {
  ClusterGroup("g7", {"n1", "n2", "n3"});
  auto st = Reload("g7");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  const std::map<std::string, std::vector<std::string>> want = {
      {"n1", {"g7-t1", "g7-t2"}},
      {"n2", {"g7-t3", "g7-t4"}},
      {"n3", {"g7-t5", "g7-t6", "g7-t7"}},
  };
  for (const auto& [node, tables] : want) {
    ASSERT_EQ(Count(node), 1u) << node;
    Json doc = Last(node);
    EXPECT_EQ(TableIds(doc), tables) << node;
    EXPECT_EQ(doc["device"], kHeadDevice) << node;  // the head's, not the node's own
    EXPECT_EQ(doc["id"], node);
    for (const auto& t : tables) EXPECT_EQ(driver_->ServiceOfTable(project_, t), node) << t;
  }
  EXPECT_FALSE(driver_->ServiceOfTable("other-project", "g7-t1").has_value());
  EXPECT_FALSE(driver_->ServiceOfTable(project_, "g2-t1").has_value());
}

// The document as a driver receives it: keys in order, every key written, absent values null,
// map keys sorted, disabled and switched-off records left out, a table without records kept.
TEST_F(ReloadTest, DocumentWritesEveryKeyInOrder) {
  ClusterGroup("g7", {"n1", "n2", "n3"});
  ASSERT_TRUE(Reload("g7").has_value());
  const std::string table_device =
      R"({"driver":"modbus","groupId":"g7","settings":{"port":502},"tags":[{"addr":1,"id":"tag1"}],"commands":null,"events":null})";
  auto record = [](const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","device":{"driver":"","groupId":"","settings":{"slave":")" + id +
           R"("},"tags":null,"commands":null,"events":null},"disable":false,"off":false})";
  };
  const std::string n1 = R"({"id":"n1","name":"实例 n1","driverType":"modbus",)"
                         R"("device":{"host":"10.0.0.1","port":502},"tables":[)"
                         R"({"id":"g7-t1","device":)" +
                         table_device + R"(,"devices":[)" + record("r1", "泵1") + "," +
                         record("r3", "泵3") + "]}," + R"({"id":"g7-t2","device":)" + table_device +
                         R"(,"devices":[]}]})";
  ASSERT_EQ(Count("n1"), 1u);
  EXPECT_EQ(Configs("n1")[0], n1);
  Json n2 = Last("n2");
  ASSERT_EQ(n2["tables"].size(), 2u);
  EXPECT_EQ(n2["tables"][0]["id"], "g7-t3");
  EXPECT_EQ(n2["tables"][0]["devices"], Json::array());  // every record disabled or off
}

TEST_F(ReloadTest, MoreNodesThanTablesLeavesTheLastWithAnEmptyList) {
  ClusterGroup("g2", {"n1", "n2", "n3"});
  ASSERT_TRUE(Reload("g2").has_value());
  EXPECT_EQ(TableIds(Last("n1")), (std::vector<std::string>{"g2-t1"}));
  EXPECT_EQ(TableIds(Last("n2")), (std::vector<std::string>{"g2-t2"}));
  Json third = Last("n3");
  ASSERT_TRUE(third["tables"].is_array()) << third.dump();  // an empty list, not null
  EXPECT_TRUE(third["tables"].empty());
  EXPECT_EQ(third["device"], kHeadDevice);
}

TEST_F(ReloadTest, AllGivesEveryInstanceEveryTableAndRecordsTheLast) {
  ClusterGroup("ga", {"n1", "n2"}, "all");
  ASSERT_TRUE(Reload("ga").has_value());
  const std::vector<std::string> all = {"ga-t1", "ga-t2", "ga-t3"};
  EXPECT_EQ(TableIds(Last("n1")), all);
  EXPECT_EQ(TableIds(Last("n2")), all);
  for (const auto& t : all) EXPECT_EQ(driver_->ServiceOfTable(project_, t), "n2") << t;
}

TEST_F(ReloadTest, DisabledConnectedInstanceGetsNoTablesWhateverTheRule) {
  for (const char* rule : {"average", "all", "customized"}) {
    SCOPED_TRACE(rule);
    std::string group = std::string("gd");  // the same instances, rewritten with each rule
    AddInstance("head", group,
                {{"runMode", "one"}, {"distributed", rule}, {"device", kHeadDevice}});
    AddInstance("off", group, {{"distributed", rule}, {"disable", true}});
    AddInstance("on", group, {{"distributed", rule}});
    Connect("off");
    Connect("on");
    ASSERT_TRUE(Reload(group).has_value());
    ASSERT_EQ(Count("off"), 1u);
    EXPECT_EQ(Last("off")["tables"], Json::array());
    EXPECT_EQ(Last("off")["device"], kHeadDevice);
    // "customized" sends enabled instances nothing.
    EXPECT_EQ(Count("on"), std::string(rule) == "customized" ? 0u : 1u);
    for (auto& [id, client] : clients_) client->Stop();
    clients_.clear();
  }
}

TEST_F(ReloadTest, FailuresCarryTheirCodes) {
  AddInstance("gn-head", "gn", {{"runMode", "cluster"}});
  AddInstance("gn-n1", "gn");
  AddInstance("gx-head", "gx",
              {{"runMode", "one"}, {"autoReload", {{"cronExpression", "0 */5 * * *"}}}});
  Connect("gx-head");
  struct Case {
    const char* group;
    int64_t code;
  } cases[] = {
      {"nothing", 130030027},  // no instance in the group
      {"gn", 130010014},       // none of its instances connected
      {"gx", 130010050},       // a five-field expression cannot be scheduled
  };
  for (const auto& c : cases) {
    auto st = Reload(c.group);
    ASSERT_FALSE(st.has_value()) << c.group;
    const auto* res = st.error().Response();
    ASSERT_NE(res, nullptr) << c.group << ": " << st.error().Text();
    EXPECT_EQ(res->Code, c.code) << c.group << ": " << st.error().Text();
    EXPECT_EQ(res->StatusCode, 400) << c.group;
  }
  EXPECT_EQ(Count("gx-head"), 0u);  // nothing is sent when the schedule is refused
}

TEST_F(ReloadTest, RejectedStartFailsTheReloadNamingTheInstance) {
  ClusterGroup("gf", {"n1", "n2"});
  SetAnswer("n1", R"({"code":500,"error":"配置无效"})");
  SetAnswer("n2", "");  // never answers: abandoned once n1 fails
  auto begun = std::chrono::steady_clock::now();
  auto st = Reload("gf");
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(st.has_value());
  const auto* res = st.error().Response();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Code, 130010031);
  EXPECT_EQ(res->Data, (Json{{"id", "n1"}}));
  EXPECT_EQ(st.error().Text(), "执行实例 n1 重载错误,配置无效");
  // n2's wait ended with the group, not with its own 10 s bound.
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace bll::testing
