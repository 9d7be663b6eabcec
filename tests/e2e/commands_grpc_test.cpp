// The gRPC calls of platform services (ChangeCommand, BatchCommand) and of drivers
// (UpdateTableData) through the real service, driver-sim and platform-sim: who may call, what a
// bad request gets, and what a good one answers.
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"
#include "tests/e2e/commands_fixture.h"
#include "tests/service/auth/token_util.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Outcome {
  grpc::Status status;
  api::Response reply;
};

class CommandsGrpcTest : public CommandsFixture {
 protected:
  std::unique_ptr<driver::DriverService::Stub> Stub() const {
    return driver::DriverService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(GrpcPort()), grpc::InsecureChannelCredentials()));
  }
  // Calls `method` ("ChangeCommand" or "BatchCommand") with `data` and the metadata given (an
  // empty value leaves the key out).
  Outcome Send(const std::string& method, const std::string& data, const std::string& token,
               const std::string& project, const std::string& lang = "") const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    if (!project.empty()) ctx.AddMetadata("x-request-project", project);
    if (!lang.empty()) ctx.AddMetadata("lang", lang);
    Outcome out;
    if (method == "ChangeCommand") {
      api::UpdateRequest req;
      req.set_data(data);
      out.status = Stub()->ChangeCommand(&ctx, req, &out.reply);
    } else {
      api::CreateRequest req;
      req.set_data(data);
      out.status = Stub()->BatchCommand(&ctx, req, &out.reply);
    }
    return out;
  }
  // An "spm" token: the service exchanges it for a project token of its root user.
  std::string SpmToken() const {
    return authtest::MakeToken(authtest::Header("HS256"), authtest::Claims("spm", "", kUserId),
                               EVP_sha256(), SigningKey());
  }
};

TEST_P(CommandsGrpcTest, CallersWithoutTokenProjectOrValidDataAreRefused) {
  const std::string change = Command(kCmdTable, kRecord1, "start", "refused").dump();
  const std::string batch = Json{
      {"tableId", kCmdTable},
      {"tableDataIds", {kRecord1}},
      {"type", "async"},
      {"command",
       {{"name", "start"}}}}.dump();
  struct Case {
    const char* what;
    std::string token, project, change_data, batch_data;
    bool call_fails;     // refused before the handler: the call fails with the text
    std::string prefix;  // the failure's text, or the start of the reply's detail
  } cases[] = {
      {"no token", "", Project(), change, batch, true, "元数据中无Token认证信息"},
      {"no project", Token(), "", change, batch, true, "元数据中无项目id信息"},
      // An exchanged spm token reaches the handler without a project.
      {"spm token, no project", SpmToken(), "", change, batch, false, "无项目信息"},
      {"not JSON", Token(), Project(), "{nope", "{nope", false, "unmarshal req data err,"},
      {"wrong types", Token(), Project(), R"({"retry":"x"})", R"({"tableDataIds":5})", false,
       "unmarshal req data err,"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"ChangeCommand", "BatchCommand"}) {
      SCOPED_TRACE(std::string(c.what) + " " + method);
      auto out = Send(method, method == "ChangeCommand" ? c.change_data : c.batch_data, c.token,
                      c.project);
      if (c.call_fails) {
        ASSERT_FALSE(out.status.ok());
        EXPECT_EQ(out.status.error_message(), c.prefix);
        continue;
      }
      ASSERT_TRUE(out.status.ok()) << out.status.error_message();
      EXPECT_FALSE(out.reply.status());
      EXPECT_EQ(out.reply.detail().rfind(c.prefix, 0), 0u) << out.reply.detail();
    }
  }
  EXPECT_TRUE(PlatformLogsMarked("refused").empty());
}

// The error reply's info is in the language of the metadata "lang": Chinese without it, English
// for "en" (filled with the error's data); a language without a catalogue gets code 400 and the
// error's own message.
TEST_P(CommandsGrpcTest, ErrorRepliesFollowTheLangMetadata) {
  const std::string data = Command(kCmdTable, "motor-9", "start", "lang-" + Unique()).dump();
  const std::string chinese = std::string("未查询到 ") + kCmdTable + " 设备 motor-9 记录";
  struct Case {
    std::string lang;
    int code;
    std::string info;
  } cases[] = {
      {"", 130010040, chinese},
      {"zh", 130010040, chinese},
      {"en", 130010040, std::string("No record motor-9 found in device table ") + kCmdTable},
      {"fr", 400, chinese},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("lang=" + c.lang);
    auto out = Send("ChangeCommand", data, Token(), Project(), c.lang);
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_FALSE(out.reply.status());
    EXPECT_EQ(out.reply.code(), c.code);
    EXPECT_EQ(out.reply.info(), c.info);
    EXPECT_EQ(out.reply.detail(), chinese);
  }
}

TEST_P(CommandsGrpcTest, ChangeCommandAnswersTheDriversResultAsJSON) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  const std::string mark = "g-" + Unique();
  auto out =
      Send("ChangeCommand", Command(kCmdTable, kRecord2, "start", mark).dump(), Token(), Project());
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_TRUE(out.reply.status()) << out.reply.detail();
  EXPECT_EQ(out.reply.code(), 200);
  EXPECT_EQ(Json::parse(out.reply.result(), nullptr, false),
            (Json{{"name", "start"}, {"origin", "table"}, {"params", {{"mark", mark}}}}))
      << out.reply.result();

  // Issued as the token's user, from no address.
  auto instructs = InstructsMarked(mark);
  ASSERT_EQ(instructs.size(), 1u);
  EXPECT_EQ(instructs[0]["user"]["id"], kUserId);
  auto logs = PlatformLogsMarked(mark);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["remoteAddr"], "");
}

TEST_P(CommandsGrpcTest, BatchCommandAnswersTheBatchIdAsAJSONString) {
  MotorSim();
  ASSERT_FALSE(HasFatalFailure());
  const Json config = {{"tableId", kCmdTable},
                       {"tableDataIds", {kRecord1, kRecord3}},
                       {"type", "sync"},
                       {"command", {{"name", "start"}}}};
  auto out = Send("BatchCommand", config.dump(), Token(), Project());
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_TRUE(out.reply.status()) << out.reply.detail();
  const std::string& result = out.reply.result();
  ASSERT_TRUE(result.size() == 38 && result.front() == '"' && result.back() == '"') << result;
  const std::string id = Json::parse(result).get<std::string>();
  EXPECT_EQ(BatchLogOnceFilled(id, 2), (Json{{kRecord1, kBatchDone}, {kRecord3, kBatchDone}}));
}

TEST_P(CommandsGrpcTest, UpdateTableDataAnswersTheRecordThePlatformReturned) {
  const std::string svc = "svc-upd-" + Unique();
  const Json known = {{"table", kCmdTable}, {"id", kRecord3}, {"data", {{"speed", 12}}}};
  const Json unknown = {{"table", kCmdTable}, {"id", "motor-9"}, {"data", {{"speed", 1}}}};
  // No instance is stored for this sim: every stream but the start stream.
  auto sim = StartDriverSim(
      svc, {"--streams", "schema,run,writeTag,batchRun,debug", "--health-interval", "0",
            "--update-table-data", known.dump(), "--update-table-data", unknown.dump()});
  ASSERT_TRUE(sim->WaitForOutput("UpdateTableData status=true", 20s)) << sim->Output();
  ASSERT_TRUE(sim->WaitForOutput("UpdateTableData status=false", 20s)) << sim->Output();
  // The platform's record, with what the driver did not send (its name).
  const std::string out = sim->Output();
  const std::string prefix = "UpdateTableData status=true code=200 info= result=";
  size_t at = out.find(prefix) + prefix.size();
  Json record = Json::parse(out.substr(at, out.find('\n', at) - at), nullptr, false);
  EXPECT_EQ(record["id"], kRecord3) << out;
  EXPECT_EQ(record["name"], "3号电机") << out;
  EXPECT_EQ(record["speed"], 12) << out;

  bool forwarded = false;
  for (auto& call : PlatformCalls("/core.TableDataService/Update")) {
    const Json& req = call["request"];
    forwarded = forwarded || (req.value("table", "") == kCmdTable &&
                              req.value("id", "") == kRecord3 && call["project"] == Project());
  }
  EXPECT_TRUE(forwarded);
}

INSTANTIATE_TEST_SUITE_P(SQLite, CommandsGrpcTest, ::testing::Values(Dialect::kSQLite),
                         DialectParamName);

}  // namespace
}  // namespace e2e
