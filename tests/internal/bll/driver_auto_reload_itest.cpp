// Scheduled group reloads over real parts: the job registered by a reload sends new documents
// after a table changed on the platform and not otherwise, keeps its saved state when the reload
// fails (so the next tick retries), and goes away when the schedule is switched off.
#include <thread>

#include "tests/internal/bll/driver_reload_fixture.h"

namespace bll::testing {
namespace {

// Every second: ticks come quickly enough for a test.
const Json kEverySecond = {{"disable", false}, {"cronExpression", "*/1 * * * * *"}};
// Long enough for two ticks.
constexpr auto kTwoTicks = 2500ms;

Json AutoReloadTables() {
  Json t = Json::object();
  for (const char* g : {"gauto", "gretry", "goff"}) {
    t[std::string(g) + "-t1"] =
        Table(g, {{{"id", "r1"}, {"name", "泵1"}}, {{"id", "r2"}, {"name", "泵2"}}});
  }
  return t;
}

class AutoReloadTest : public ReloadFixture {
 protected:
  static void SetUpTestSuite() { StartPlatform(AutoReloadTables()); }
  static void TearDownTestSuite() { StopPlatform(); }
  void SetUp() override { Build(/*on_connect=*/false); }

  // A one-instance group, connected, scheduled every second, reloaded once.
  void ScheduledGroup(const std::string& group) {
    AddInstance(group, group, {{"runMode", "one"}, {"autoReload", kEverySecond}});
    Connect(group);
    auto st = driver_->Reload(ctx_, "", project_, group);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(Count(group), 1u);
  }

  void Rename(const std::string& table, const std::string& record, const std::string& name) {
    Json data = {{"name", name}};
    auto st = api_->UpdateTableData(ctx_, project_, table, record, data);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  static std::string FirstRecordName(const Json& doc) {
    return doc["tables"][0]["devices"][0].value("name", "");
  }
};

TEST_F(AutoReloadTest, ReloadsAfterATableChangeAndNotWithoutOne) {
  ScheduledGroup("gauto");
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(Count("gauto"), 1u) << "reloaded although nothing changed";

  Rename("gauto-t1", "r1", "泵一");
  ASSERT_TRUE(WaitCount("gauto", 2, 5s)) << "no reload after the change";
  EXPECT_EQ(FirstRecordName(Last("gauto")), "泵一");
  // The change is now the saved state: no further reloads.
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(Count("gauto"), 2u);
}

TEST_F(AutoReloadTest, FailedReloadKeepsTheSavedStateSoTheNextTickRetries) {
  ScheduledGroup("gretry");
  SetAnswer("gretry", R"({"code":500,"error":"忙"})");
  Rename("gretry-t1", "r2", "泵二");
  // Two failed attempts after the change: the first failure did not save the new tables.
  ASSERT_TRUE(WaitCount("gretry", 3, 6s));

  SetAnswer("gretry", kOK);
  size_t before = Count("gretry");
  ASSERT_TRUE(WaitCount("gretry", before + 1, 5s));
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(Count("gretry"), before + 1) << "kept reloading after a successful reload";
  Json doc = Last("gretry");
  EXPECT_EQ(doc["tables"][0]["devices"][1].value("name", ""), "泵二");
}

TEST_F(AutoReloadTest, SwitchingTheScheduleOffRemovesTheJob) {
  ScheduledGroup("goff");
  Json off = kEverySecond;
  off["disable"] = true;
  AddInstance("goff", "goff", {{"runMode", "one"}, {"autoReload", off}});
  ASSERT_TRUE(driver_->Reload(ctx_, "", project_, "goff").has_value());
  ASSERT_EQ(Count("goff"), 2u);
  Rename("goff-t1", "r1", "泵一");
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(Count("goff"), 2u);
}

}  // namespace
}  // namespace bll::testing
