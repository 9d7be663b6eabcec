// Event and CommandLog over a real in-process gRPC server whose provider holds the real event and
// instruct-log business objects (SQLite store, platform-sim, Redis): payload decoding, the
// answer, what reaches the store, and the errors a driver sees.
#include <grpcpp/create_channel.h>

#include <gtest/gtest.h>

#include <set>

#include "internal/model/entity/convert.h"
#include "internal/router/router.h"
#include "service/app/grpc_server.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"

namespace provider {
namespace {

using simtest::Json;
using namespace std::chrono_literals;

class DriverReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator and the client configuration get the same tag, which ties this client to this
    // test's own simulator.
    tag_ = simtest::UniqueTag();
    // The platform knows a single table, tbl-pump, with the record r1. The cases below rely on
    // tbl-nope being absent.
    Json fixture = simtest::Fixture(
        {{"tables", {{"tbl-pump", {{"schema", {{"name", "泵"}}}, {"records", {{{"id", "r1"}}}}}}}}});
    sim_ = std::make_unique<simtest::PlatformSim>(fixture, tag_);
    ASSERT_TRUE(sim_->ready());
    auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag_));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::tie(client_, client_cleanup_) = std::move(*made);
    auto redis = redisdb::NewRedisDB({"", {testsupport::RedisAddr()}, "", 0});
    ASSERT_TRUE(redis.has_value()) << redis.error().Text();
    std::tie(redis_, redis_cleanup_) = *redis;
    auto opened = store::NewDB(store::testing::SettingsFor(store::Dialect::kSQLite));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    db_cleanup_ = opened->cleanup;
    executor_ = std::make_shared<base::Executor>(2);

    ProviderDeps deps;
    deps.DriverBll = std::make_shared<bll::Driver>();
    deps.EventBll = std::make_shared<bll::DriverEvent>(
        std::make_shared<model::DriverEvent>(db_), redis_, client_,
        std::make_shared<apiclient::DataAquisitionClient>(client_), executor_);
    deps.InstructLogBll = std::make_shared<bll::DriverInstructLog>(
        std::make_shared<model::DriverInstructLog>(db_, redis_));
    // Kept so that the tests can query the store directly, past gRPC, and so that TearDown can
    // stop the object.
    events_ = deps.EventBll;
    logs_ = deps.InstructLogBll;
    auto router = std::make_shared<router::GrpcRouter>(deps);
    auto chain = std::make_shared<grpcmw::UnaryChain>();
    chain->Use(grpcmw::Recovery());
    server_ = std::make_unique<app::GrpcServer>(
        app::GrpcServerOptions{"127.0.0.1", 0, 0},
        [router, chain](grpc::ServerBuilder& builder) { router->Register(builder, chain); });
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    // No fixed port is requested, so the number is known only after Start has succeeded.
    stub_ = driver::DriverService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  // Also runs when an ASSERT in SetUp failed halfway, hence the null checks. The server stops
  // first so that no call reaches objects being torn down, then the event object, then the
  // executor it was given. The Redis key goes while the connection is still open, and the cleanups
  // come last.
  void TearDown() override {
    if (server_) server_->Stop(0s);
    if (events_) events_->Stop();
    if (executor_) executor_->Stop();
    if (redis_) (void)redis_->Del(ctx_, {kProject + ":tbl-pump"});
    if (redis_cleanup_) redis_cleanup_();
    if (db_cleanup_) db_cleanup_();
    if (client_cleanup_) client_cleanup_();
  }

  using Method = grpc::Status (driver::DriverService::Stub::*)(grpc::ClientContext*,
                                                              const driver::Request&,
                                                              driver::Response*);
  // Event and CommandLog have the same signature, so a member pointer selects the method. A gRPC
  // ClientContext serves one call only, so each call makes its own, with ten seconds as the limit.
  grpc::Status Call(Method method, const std::string& data, driver::Response* res) {
    driver::Request req;
    req.set_project(kProject);
    req.set_data(data);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return ((*stub_).*method)(&ctx, req, res);
  }

  // gtest builds a new fixture object for each test, so each gets its own project, and the counts
  // below see only rows the test itself stored.
  const std::string kProject = store::testing::UniqueProject();
  base::Context ctx_ = base::Context::Background();
  std::string tag_;
  std::unique_ptr<simtest::PlatformSim> sim_;
  std::shared_ptr<apiclient::Client> client_;
  util::Cleanup client_cleanup_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  util::Cleanup redis_cleanup_;
  std::shared_ptr<store::DB> db_;
  std::function<void()> db_cleanup_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<bll::DriverEvent> events_;
  std::shared_ptr<bll::DriverInstructLog> logs_;
  std::unique_ptr<app::GrpcServer> server_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

TEST_F(DriverReportTest, EventDecodesItsPayloadAndAnswersOnceStored) {
  // The refused rows all end in UNKNOWN, so the message fragment is what tells apart a parse
  // error, a field of the wrong type and a refusal by the handler.
  struct Case {
    const char* data;
    grpc::StatusCode code;
    const char* message;  // part of the error text
  } cases[] = {
      {"not json", grpc::StatusCode::UNKNOWN, "parse error"},
      {"", grpc::StatusCode::UNKNOWN, "parse error"},
      {R"({"table":5})", grpc::StatusCode::UNKNOWN, "table"},
      {R"({"table":"tbl-pump","id":"r1","time":"soon"})", grpc::StatusCode::UNKNOWN, "time"},
      // An empty document reaches the handler, which cannot read a table without id.
      {"{}", grpc::StatusCode::UNKNOWN, "id为空"},
      {R"({"table":"tbl-nope","id":"r1","eventId":"alarm"})", grpc::StatusCode::UNKNOWN,
       "工作表不存在"},
      {R"({"table":"tbl-pump","id":"r1","eventId":"alarm","time":1714521600000,"data":{"v":1}})",
       grpc::StatusCode::OK, ""},
      // Keys match ignoring case, as drivers of other platforms write them.
      {R"({"TABLE":"tbl-pump","Id":"r2","eventid":"state","data":"on"})", grpc::StatusCode::OK,
       ""},
  };
  for (const auto& c : cases) {
    driver::Response res;
    auto status = Call(&driver::DriverService::Stub::Event, c.data, &res);
    EXPECT_EQ(status.error_code(), c.code) << c.data << ": " << status.error_message();
    // An empty fragment is found at position 0, so the accepted rows pass this check without a
    // special case.
    EXPECT_NE(status.error_message().find(c.message), std::string::npos)
        << c.data << ": " << status.error_message();
    // The response is examined only on success, since a failed call reports through its status
    // instead.
    if (status.ok()) {
      EXPECT_TRUE(res.status());
      EXPECT_EQ(res.code(), 200);
      EXPECT_EQ(res.info(), "");
      EXPECT_TRUE(res.result().empty());
    }
  }
  // Answered means stored: both accepted reports are there, nothing else.
  auto page = events_->Query(ctx_, kProject, *store::QueryOption::Parse(R"({"sort":{"time":1}})"));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // Eight documents were sent and two accepted, so a third item would mean that a refused report
  // was stored.
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].event, "alarm");
  EXPECT_EQ(page->items[0].data, (Json{{"v", 1}}));
  // The driver sent milliseconds: 1714521600000 / 1000 = 1714521600 seconds, stored as formatted
  // text.
  EXPECT_EQ(page->items[0].time,
            entity::FormatTime(util::SystemTime(std::chrono::seconds(1714521600))));
  // This report carried no time, yet it sorts after the alarm, whose time was given explicitly.
  EXPECT_EQ(page->items[1].event, "state");
  // The fixture has no record r2. The report is stored all the same, with the id taken from the
  // payload.
  EXPECT_EQ(page->items[1].tableData["id"], "r2");
}

TEST_F(DriverReportTest, CommandLogDecodesItsPayloadAndStoresTheLine) {
  // Only the status code is compared here. A number as serialNo is refused, while a null time and
  // an empty desc are accepted.
  struct Case {
    const char* data;
    grpc::StatusCode code;
  } cases[] = {
      {"{", grpc::StatusCode::UNKNOWN},
      {R"({"serialNo":7})", grpc::StatusCode::UNKNOWN},
      {R"({"serialNo":"sn-1","status":"running","time":1714521600000,"desc":"第1步"})",
       grpc::StatusCode::OK},
      {R"({"serialNo":"sn-1","status":"done","time":null,"desc":""})", grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    driver::Response res;
    auto status = Call(&driver::DriverService::Stub::CommandLog, c.data, &res);
    EXPECT_EQ(status.error_code(), c.code) << c.data << ": " << status.error_message();
    if (status.ok()) {
      EXPECT_TRUE(res.status());
      EXPECT_EQ(res.code(), 200);
    }
  }
  // The filter picks the lines of sn-1, and the projection asks for status, the only field read
  // below.
  auto page = logs_->Query(ctx_, kProject,
                           *store::QueryOption::Parse(R"({"filter":{"serialNo":"sn-1"},"project":{"status":1}})"));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // Both accepted reports carry the serial number sn-1, so the second must add a line and not
  // replace the first.
  ASSERT_EQ(page->items.size(), 2u);
  // The query asks for no order, so the statuses are compared as a set. Together with the count of
  // two, this proves that each was stored exactly once.
  std::set<std::string> statuses;
  for (const auto& line : page->items) statuses.insert(line.status);
  EXPECT_EQ(statuses, (std::set<std::string>{"running", "done"}));
}

}  // namespace
}  // namespace provider
