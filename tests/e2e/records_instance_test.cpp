// Driver instances through the real service on each database dialect: generated ids and the
// caller's whole user on read, the distribution a node may omit but the table requires, what
// PATCH and PUT write, the fixed id-and-name projection of lists, the user join, the running
// state from the operation backend (also when only it is asked, in a "docker" run), creation
// times of far years, and reads and deletes of unknown ids (nothing reaches the backend). Every
// answer is also checked against docs/openapi.yaml by the fixture.
#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/local_time.h"
#include "tests/e2e/records_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

constexpr char kBase[] = "/driver/driverInstance";
// The service the backend reports as running; outside docker and k3s it is named as the instance.
constexpr char kRunningName[] = "泵站驱动-运行中";

class InstanceE2ETest : public RecordsFixture {
 protected:
  Json BackendFixture() const override {
    Json f = DefaultBackendFixture();
    f["services"] = {{"runEnv", "linux"},
                     {"services", {{{"name", kRunningName}, {"state", "running"}}}}};
    return f;
  }

  static Json Instance(const std::string& name, const Json& extra = Json::object()) {
    Json j = {{"name", name},     {"driverType", kDriverType}, {"groupId", kGroupId},
              {"runMode", "one"}, {"distributed", "all"},      {"device", {{"port", 502}}}};
    j.merge_patch(extra);
    return j;
  }
  std::string Create(const Json& body) {
    auto r = Call("POST", kBase, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() ? r.json.value("InsertedID", "") : "";
  }
  Json Get(const std::string& id) {
    auto r = Call("GET", std::string(kBase) + "/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  CallResult List(const Json& query) {
    auto r = Call("GET", std::string(kBase) + QueryParam(query.dump()));
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }
  size_t BackendCount(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : BackendRequests()) n += r.value("method", "") == method;
    return n;
  }
};

TEST_P(InstanceE2ETest, CreateGeneratesIdsAndNodesMayOmitOnlyTheirRule) {
  std::string id = Create(Instance("gen-" + Unique(), {{"groupId", nullptr}}));
  const std::regex object_id("[0-9a-f]{24}");
  ASSERT_TRUE(std::regex_match(id, object_id)) << id;
  Json got = Get(id);
  std::string group = got.value("groupId", "");
  EXPECT_TRUE(std::regex_match(group, object_id)) << got.dump();
  EXPECT_NE(group, id);
  // The caller from the token, enriched with the platform's whole user.
  EXPECT_EQ(got["user"]["id"], kUserId);
  EXPECT_EQ(got["user"]["name"], kUserName);
  EXPECT_EQ(got["user"]["phone"], "13800000000");

  std::string node =
      Create(Instance("node-" + Unique(), {{"runMode", "node"}, {"distributed", "xyz"}}));
  EXPECT_EQ(Get(node)["distributed"], "xyz");

  std::string bare = "bare-" + Unique();
  auto refused =
      Call("POST", kBase, Instance(bare, {{"runMode", "node"}, {"distributed", nullptr}}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json["code"], 100030001) << refused.body;
  auto left = List({{"filter", {{"name", bare}}}, {"withoutBody", true}});
  EXPECT_EQ(left.Header("count"), "0");
}

TEST_P(InstanceE2ETest, PatchAndPutFollowTheirWriteRules) {
  std::string mine = "mine-" + Unique();
  std::string theirs = "theirs-" + Unique();
  std::string id = Create(Instance(mine, {{"disable", true}, {"isDriverTemplate", true}}));
  (void)Create(Instance(theirs));
  ASSERT_EQ(Get(id)["disable"], true);

  // Its own name is no conflict; a body without the flags writes them false.
  auto patched = Call("PATCH", std::string(kBase) + "/" + id, {{"name", mine}});
  EXPECT_EQ(patched.json, Json({{"status", "OK"}})) << patched.body;
  Json got = Get(id);
  EXPECT_FALSE(got.contains("disable")) << got.dump();
  EXPECT_FALSE(got.contains("isDriverTemplate")) << got.dump();
  EXPECT_EQ(got["device"], Json({{"port", 502}}));

  auto clash = Call("PATCH", std::string(kBase) + "/" + id, {{"name", theirs}});
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_EQ(clash.json["code"], 130030016);

  // PUT writes every column: without a creation time the existing row refuses it.
  auto put = Call("PUT", std::string(kBase) + "/" + id, Instance(mine));
  EXPECT_EQ(put.status, 400) << put.body;
  EXPECT_EQ(put.json["code"], 100030001);
  EXPECT_EQ(Get(id)["name"], mine);

  // An unknown id is created under that id with the current time.
  std::string fresh = "put" + Unique();
  put = Call("PUT", std::string(kBase) + "/" + fresh, Instance("put-" + Unique()));
  EXPECT_EQ(put.status, 200) << put.body;
  got = Get(fresh);
  EXPECT_EQ(got["id"], fresh);
  EXPECT_TRUE(got.contains("createTime")) << got.dump();
}

TEST_P(InstanceE2ETest, ListsProjectIdAndNameJoinUsersAndReportState) {
  std::string running = Create(Instance(kRunningName));
  std::string idle = Create(Instance("idle-" + Unique()));
  Json filter = {{"id", {{"$in", {running, idle}}}}};

  auto plain = List({{"filter", filter}});
  ASSERT_EQ(plain.json.size(), 2u) << plain.body;
  for (const auto& item : plain.json) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name"})) << item.dump();
  }

  auto users = List({{"filter", filter}, {"project", {{"user.name", 1}}}});
  ASSERT_EQ(users.json.size(), 2u) << users.body;
  for (const auto& item : users.json) {
    EXPECT_EQ(item["user"]["id"], kUserId) << item.dump();
    EXPECT_EQ(item["user"]["name"], kUserName) << item.dump();
  }
  auto asked = PlatformCalls("/core.UserService/Query");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["request"]["query"]["project"], Json({{"id", 1}, {"name", 1}}));

  size_t before = BackendCount("GET");
  auto states = List({{"filter", filter}, {"project", {{"state", 1}}}});
  ASSERT_EQ(states.json.size(), 2u) << states.body;
  for (const auto& item : states.json) {
    EXPECT_EQ(item["state"], item["id"] == running ? "running" : "none") << item.dump();
  }
  EXPECT_EQ(BackendCount("GET"), before + 1);

  auto ignored = List({{"filter", filter}, {"project", {{"state", true}}}});
  for (const auto& item : ignored.json) EXPECT_FALSE(item.contains("state")) << item.dump();
  EXPECT_EQ(BackendCount("GET"), before + 1);
}

TEST_P(InstanceE2ETest, UnknownIdsReadEmptyAndDeleteNotFound) {
  std::string id = Create(Instance("del-" + Unique()));
  EXPECT_EQ(Get("no-such-instance"), Json::object());

  size_t before = BackendRequests().size();
  auto missing = Call("DELETE", std::string(kBase) + "/no-such-instance");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json["code"], 100030002);
  EXPECT_EQ(missing.json["message"], "资源不存在");
  EXPECT_EQ(BackendRequests().size(), before);  // the backend heard nothing

  auto deleted = Call("DELETE", std::string(kBase) + "/" + id);
  EXPECT_EQ(deleted.json, Json({{"status", "OK"}})) << deleted.body;
  EXPECT_EQ(Get(id), Json::object());
  auto sent = BackendRequests();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()["method"], "DELETE");
  EXPECT_EQ(sent.back()["path"], "/api/backend/driver/" + Project() + "-" + id + "-" + kDriverType);
  EXPECT_EQ(sent.back()["verified"], true);
}

// Creation times of any four-digit year are kept and filtered as written, relative words included
// ("后1000年": from the start of this year to the start of the year 1000 years on).
TEST_P(InstanceE2ETest, CreationTimesOfFarYearsAreKeptAndFiltered) {
  const std::string u = Unique();
  const std::vector<std::string> times = {"1000-01-01 00:00:00", "2999-01-01 00:00:00",
                                          "9999-12-31 23:59:59"};
  std::vector<std::string> ids;
  for (const auto& t : times) ids.push_back(Create(Instance("far-" + t.substr(0, 4) + "-" + u,
                                                            {{"createTime", t}})));
  const std::string now = Create(Instance("now-" + u));
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(Get(ids[i])["createTime"], LocalRFC3339(times[i]));
  }
  const Json all = {{"$in", {ids[0], ids[1], ids[2], now}}};
  struct Case {
    Json createTime;
    std::vector<std::string> want;
  } cases[] = {
      {"2999-01-01 00:00:00", {ids[1]}},
      {{{"$gt", "2262-04-12 00:00:00"}}, {ids[1], ids[2]}},
      {{{"$lt", "1000-01-02 00:00:00"}}, {ids[0]}},
      {"后1000年", {ids[1], now}},
  };
  for (auto& c : cases) {
    auto page = List({{"filter", {{"id", all}, {"createTime", c.createTime}}}});
    std::vector<std::string> got;
    for (const auto& item : page.json) got.push_back(item.value("id", ""));
    std::sort(got.begin(), got.end());
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << c.createTime.dump() << " " << page.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceE2ETest, kAllDialects, DialectParamName);

// In a "docker" (or "k3s") run the backend names an instance's service after the project, the
// instance id and the driver type: a list that asks only for the running state still finds it,
// and answers only what it asked for.
constexpr char kDockerRunning[] = "inst-docker-running";

class InstanceStateE2ETest : public InstanceE2ETest {
 protected:
  Json BackendFixture() const override {
    Json f = DefaultBackendFixture();
    const std::string name = std::string("{project}-") + kDockerRunning + "-" + kDriverType;
    f["services"] = {{"runEnv", "docker"},
                     {"services", {{{"name", name}, {"state", "running"}}}}};
    return f;
  }
};

TEST_P(InstanceStateE2ETest, RunningStateIsFoundWhenOnlyItIsAsked) {
  const std::string running = Create(Instance("docker-run-" + Unique(), {{"id", kDockerRunning}}));
  const std::string idle = Create(Instance("docker-idle-" + Unique()));
  ASSERT_EQ(running, kDockerRunning);
  struct Case {
    Json project;
    std::set<std::string> keys;
  } cases[] = {
      {{{"state", 1}}, {"id", "name", "state"}},
      {{{"state", 1}, {"driverType", 1}}, {"id", "name", "driverType", "state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.dump());
    auto page = List({{"filter", {{"id", {{"$in", {running, idle}}}}}}, {"project", c.project}});
    ASSERT_EQ(page.json.size(), 2u) << page.body;
    for (const auto& item : page.json) {
      EXPECT_EQ(item["state"], std::string(item["id"] == running ? "running" : "none"))
          << item.dump();
      std::set<std::string> keys;
      for (const auto& [k, v] : item.items()) keys.insert(k);
      EXPECT_EQ(keys, c.keys) << item.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceStateE2ETest, kAllDialects, DialectParamName);

}  // namespace
}  // namespace e2e
