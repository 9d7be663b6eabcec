// The error-translating middleware behind a real gRPC server and channel.
#include "service/grpc/middleware/unary_error.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "driver/driver.grpc.pb.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "logger/output.h"
#include "tests/support/test_env.h"

namespace grpcmw {
namespace {

// BatchCommand (answers api.Response) and Event (answers driver.Response) run through a unary
// chain and fail with the error set by the test, or succeed when it is empty.
class TestDriverService final : public driver::DriverService::Service {
 public:
  explicit TestDriverService(UnaryChain chain) : chain_(std::move(chain)) {}

  // Tests call this from their own thread while gRPC server threads read the error, hence the
  // lock. The service is shared by the whole suite and the error stays until replaced, so each
  // test must set it before calling; an empty Error makes the handlers succeed.
  void FailWith(errors::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

  grpc::Status BatchCommand(grpc::ServerContext* server, const api::CreateRequest* request,
                            api::Response* reply) override {
    // The lambda is the innermost step, and its errors::Status passes back through the chain,
    // which turns it into the grpc::Status and the reply. The reply reaches the lambda untyped in
    // call.reply, so the cast below must name the reply type of this very method.
    return chain_.Handle(server, "/driver.DriverService/BatchCommand", request, reply,
                         [this](const base::Context&, UnaryCall& call) -> errors::Status {
                           if (errors::Error err = Current()) return errors::Fail(err);
                           auto* out = static_cast<api::Response*>(call.reply);
                           out->set_status(true);
                           out->set_code(200);
                           out->set_result("done");
                           return {};
                         });
  }

  grpc::Status Event(grpc::ServerContext* server, const driver::Request* request,
                     driver::Response* reply) override {
    // On success nothing is written, so the reply keeps its default field values; the suite only
    // checks how this method fails.
    return chain_.Handle(server, "/driver.DriverService/Event", request, reply,
                         [this](const base::Context&, UnaryCall&) -> errors::Status {
                           if (errors::Error err = Current()) return errors::Fail(err);
                           return {};
                         });
  }

 private:
  // Returns a copy, so the mutex is released before the error travels through the chain and a test
  // can set the next one meanwhile.
  errors::Error Current() {
    std::lock_guard lock(mu_);
    return err_;
  }

  UnaryChain chain_;
  std::mutex mu_;  // guards err_
  errors::Error err_;
};

// A server whose locale directory holds only zh.yaml.
class UnaryErrorTest : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed ASSERT here only returns from this function and leaves stub_
  // null, which SetUp then reports for each test instead of letting it call through a null stub.
  static void SetUpTestSuite() {
    std::filesystem::path dir = testsupport::TempDir();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before UnaryError reads the directory. The placeholder is filled from the error's data:
    // id "r1" gives "设备 r1 不存在".
    std::ofstream(dir / "zh.yaml") << "130010040: \"设备 {{.id}} 不存在\"\n"
                                      "400: 请求参数有误\n";
    auto middleware = UnaryError(dir.string());
    ASSERT_TRUE(middleware) << middleware.error().Text();
    UnaryChain chain;
    chain.Use(Recovery());
    chain.Use(*middleware);
    service_ = new TestDriverService(std::move(chain));

    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is stored in port only when
    // BuildAndStart runs, so it must not be read before that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_);
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel).release();
  }

  void SetUp() override { ASSERT_NE(stub_, nullptr) << "the test server did not start"; }

  static void TearDownTestSuite() {
    // The order matters: the client goes first, then Shutdown with a deadline of now cancels calls
    // still running, and the service is deleted last because the server refers to it until it is
    // gone. After a failed setup server_ may be null, which delete accepts but a member call does
    // not.
    delete stub_;
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
    delete server_;
    delete service_;
  }

  // Calls BatchCommand with the metadata "lang" (none when null).
  static api::Response BatchCommand(const char* lang, grpc::Status* status) {
    // A ClientContext serves one call only, so each call builds its own. The deadline turns a
    // hanging server into a failed status after 10 seconds instead of a stuck test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // Null sends no "lang" entry at all, while "" sends one with an empty value; the table below
    // tests both.
    if (lang != nullptr) ctx.AddMetadata("lang", lang);
    api::CreateRequest request;
    api::Response reply;
    *status = stub_->BatchCommand(&ctx, request, &reply);
    return reply;
  }

  static inline TestDriverService* service_ = nullptr;
  static inline grpc::Server* server_ = nullptr;
  static inline driver::DriverService::Stub* stub_ = nullptr;
};

TEST_F(UnaryErrorTest, FailedCallsAnswerAResponseRecord) {
  // One error carries everything the languages choose from: status 400, its own code, the data for
  // the catalogue text, and a message formatted with "t1" and "r1".
  const errors::Error device =
      errors::NewResponsef(400, errors::kCodeDriverDeviceNotFound, nlohmann::json{{"id", "r1"}},
                           errors::kMsgDriverDeviceNotFound, "t1", "r1");
  const errors::Error wrapped = errors::WrapResponseWithField(
      errors::Error::New("boom"), 400, "", errors::kCodeDriverInstructStore, nullptr, "");
  const errors::Error plain = errors::Error::New("参数错误");
  struct Case {
    const char* name;
    const char* lang;
    errors::Error err;
    // The code depends on the language too: the same device error answers 400 for "en" but
    // 130010040 for "zh". The info may be translated, while detail keeps the error's own message.
    int code;
    std::string info;
    std::string detail;
  };
  const Case cases[] = {
      // No catalogue for "en": code 400 and the error's own message.
      {"en", "en", device, 400, "未查询到 t1 设备 r1 记录", "未查询到 t1 设备 r1 记录"},
      // "zh" (also when absent or empty): the error's code and the catalogue text with its data.
      {"zh", "zh", device, 130010040, "设备 r1 不存在", "未查询到 t1 设备 r1 记录"},
      {"absent", nullptr, device, 130010040, "设备 r1 不存在", "未查询到 t1 设备 r1 记录"},
      {"empty", "", device, 130010040, "设备 r1 不存在", "未查询到 t1 设备 r1 记录"},
      // No catalogue text for the code: the message, filled from the wrapped error when empty.
      {"zh wrapped", "zh", wrapped, 130010032, "boom", "boom"},
      {"en wrapped", "en", wrapped, 400, "boom", "boom"},
      // A plain error is a bad request (code 400) carrying its own text.
      {"zh plain", "zh", plain, 400, "请求参数有误", "参数错误"},
      {"en plain", "en", plain, 400, "参数错误", "参数错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->FailWith(c.err);
    grpc::Status status;
    api::Response reply = BatchCommand(c.lang, &status);
    // A failed call still ends with an OK gRPC status; the failure is told only by the fields of
    // the reply.
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(reply.status());
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_EQ(reply.info(), c.info);
    EXPECT_EQ(reply.detail(), c.detail);
    EXPECT_TRUE(reply.result().empty());
    EXPECT_EQ(reply.count(), 0);
  }
}

TEST_F(UnaryErrorTest, SuccessfulCallKeepsItsReply) {
  // Clears the error that an earlier test may have left in the shared service.
  service_->FailWith(errors::Error());
  grpc::Status status;
  api::Response reply = BatchCommand("zh", &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.result(), "done");
}

TEST_F(UnaryErrorTest, DriverResponseRepliesCarryTheSameRecord) {
  // The catalogue has no text for this code, 130020008, so info falls back to the message and
  // equals detail, while the code itself is still the error's own.
  service_->FailWith(errors::New400Response(errors::kCodeEventEmpty, errors::kMsgDataEmpty));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.AddMetadata("lang", "zh");
  driver::Request request;
  driver::Response reply;
  grpc::Status status = stub_->Event(&ctx, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(reply.code(), 130020008);
  EXPECT_EQ(reply.info(), "数据为空");
  EXPECT_EQ(reply.detail(), "数据为空");
}

TEST_F(UnaryErrorTest, LogsTheWrappedErrorWithItsStackFrom500) {
  std::ostringstream lines;
  // The JSON format puts one object on each line, which is what the parsing loop below relies on.
  logger::SetFormatter("json");
  logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  const errors::Error server_fault = errors::WrapResponseWithField(
      errors::Error::New("db down"), 500, "", errors::kCodeDatabase, nullptr, "");
  const errors::Error client_fault = errors::New400Response(errors::kCodeInstanceEmpty, "数据为空");
  for (const errors::Error& err : {server_fault, client_fault}) {
    service_->FailWith(err);
    grpc::Status status;
    BatchCommand("zh", &status);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  // Flush while the capturing sink is still set, so that both entries are in the buffer before it
  // is read. The sink holds a reference to the stream, so it is replaced while the stream still
  // exists.
  logger::Flush();
  logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
  logger::SetFormatter("text");

  std::vector<nlohmann::json> entries;
  std::istringstream in(lines.str());
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
  // One entry per failed call, in call order: first the 500 with its stack, then the 400, which is
  // also logged at level error but without a stack.
  ASSERT_EQ(entries.size(), 2u) << lines.str();
  EXPECT_EQ(entries[0]["level"], "error");
  EXPECT_EQ(entries[0]["msg"], "db down");
  ASSERT_TRUE(entries[0].contains("stack"));
  // Searching backwards from position 0 can only match at the start, so this checks that the stack
  // begins with the wrapped error's text.
  EXPECT_EQ(entries[0]["stack"].get<std::string>().rfind("db down\n", 0), 0u);
  EXPECT_TRUE(entries[0].contains("version"));
  EXPECT_EQ(entries[1]["level"], "error");
  EXPECT_EQ(entries[1]["msg"], "数据为空");
  EXPECT_FALSE(entries[1].contains("stack"));
}

// Each file name has to be a language tag. The valid zh.yaml beside the bad one shows that a
// single bad name fails the whole setup, and the error text must name the culprit. A directory
// that does not exist fails as well.
TEST(UnaryErrorSetupTest, ABadLocaleDirectoryIsAnError) {
  std::filesystem::path dir = testsupport::TempDir();
  std::ofstream(dir / "zh.yaml") << "400: x\n";
  std::ofstream(dir / "not a tag.yaml") << "400: y\n";
  auto bad_name = UnaryError(dir.string());
  ASSERT_FALSE(bad_name);
  EXPECT_NE(bad_name.error().Text().find("not a tag"), std::string::npos);
  EXPECT_FALSE(UnaryError((dir / "missing").string()));
}

}  // namespace
}  // namespace grpcmw
