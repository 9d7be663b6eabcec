// The stream handlers over a real server: identity refusals, registration of the six streams,
// replacement, removal when the registered stream of a kind ends (and not when a replaced one
// does), the bound on registered services, garbage on the wire, and HealthCheck.
#include <grpcpp/generic/generic_stub.h>

#include <gmock/gmock.h>

#include "errors/response_error.h"
#include "tests/internal/grpc/link_fixture.h"

namespace linktest {
namespace {

using driverlink::Stream;

class ProviderTest : public LinkTest {};

TEST_F(ProviderTest, RefusedIdentitiesEndTheStreamWithTheirStatusAndRegisterNothing) {
  struct Case {
    driverlink::Metadata md;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string p = driverlink::HexEncode("p1"), d = driverlink::HexEncode("modbus"),
                    n = driverlink::HexEncode("名"), s = driverlink::HexEncode("s1");
  const Case cases[] = {
      {{{"driverid", d}, {"drivername", n}, {"serviceid", s}},
       grpc::StatusCode::NOT_FOUND,
       "项目id为空"},
      {{{"projectid", p}, {"drivername", n}, {"serviceid", s}},
       grpc::StatusCode::NOT_FOUND,
       "驱动id为空"},
      {{{"projectid", p}, {"driverid", d}, {"drivername", n}},
       grpc::StatusCode::NOT_FOUND,
       "服务id为空"},
      {{{"projectid", p}, {"driverid", d}, {"serviceid", s}},
       grpc::StatusCode::NOT_FOUND,
       "驱动name为空"},
      {{{"projectid", "p1"}, {"driverid", d}, {"drivername", n}, {"serviceid", s}},
       grpc::StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: invalid byte: U+0070 'p'"},
      {{{"projectid", p}, {"driverid", d}, {"drivername", n}, {"serviceid", "abc"}},
       grpc::StatusCode::UNAVAILABLE,
       "服务id,encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    driverlink::ClientOptions options;
    options.metadata = c.md;
    options.streams = {Stream::kRun, Stream::kStart};
    driverlink::DriverClient client(NewChannel(), {}, options);
    client.Start();
    ASSERT_TRUE(client.WaitEnded(5s)) << c.message;
    for (Stream st : options.streams) {
      auto status = client.EndStatus(st);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->error_code(), c.code) << c.message;
      EXPECT_EQ(status->error_message(), c.message);
    }
  }
  EXPECT_TRUE(driver_->Service().ServiceMap().empty());
}

TEST_F(ProviderTest, SixStreamsMakeOneEntryWithTheDecodedIdentity) {
  auto client = Connect("服务-1", nullptr);
  auto services = driver_->Service().ServiceMap();
  ASSERT_EQ(services.size(), 1u);
  const auto& meta = services.begin()->second->Meta();
  EXPECT_EQ(meta, (entity::MetaData{"p1", "modbus", "Modbus 驱动", "服务-1"}));
  auto drivers = driver_->Service().Drivers("p1");
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].name, "Modbus 驱动");

  // A second process of the same type is a second entry.
  auto other = Connect("服务-2", nullptr, {Stream::kRun});
  EXPECT_EQ(driver_->Service().Drivers("p1").size(), 2u);
}

TEST_F(ProviderTest, ASecondRunStreamReplacesTheFirstInTheSlot) {
  auto first = Connect("s1", AnswerWith(R"({"code":200,"result":"first"})"), {Stream::kRun});
  auto second = Connect("s1", AnswerWith(R"({"code":200,"result":"second"})"), {Stream::kRun});
  auto got = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      base::Context::Background().WithTimeout(5s), "s1", bll::RunMessage("t", "r", "n", "{}"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(driver_->Service().ServiceMap().size(), 1u);
}

TEST_F(ProviderTest, OneStreamEndingRemovesTheServiceUntilAStreamOpensAgain) {
  auto client = Connect("s1", AnswerWith(R"({"code":200,"result":1})"));
  client->CloseStream(Stream::kRun);  // the driver closes its sending side
  ASSERT_TRUE(Eventually([&] { return client->EndStatus(Stream::kRun).has_value(); }));
  EXPECT_TRUE(client->EndStatus(Stream::kRun)->ok());  // ended without error
  ASSERT_TRUE(Eventually([&] { return !Registered("s1"); }));

  auto start = driver_->Link().CallAndWait<model::StreamKind::kStart>(
      base::Context::Background().WithTimeout(5s), "s1", bll::StartMessage("{}"));
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Response()->Code, 130010012);
  EXPECT_FALSE(client->EndStatus(Stream::kStart).has_value());  // the others stay open

  auto again = Connect("s1", AnswerWith(R"({"code":200,"result":2})"), {Stream::kRun});
  auto svc = driver_->Service().GetServiceById("s1");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->GetStartStreamServer(), nullptr);  // a fresh entry: only the new stream
  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      base::Context::Background().WithTimeout(5s), "s1", bll::RunMessage("t", "r", "n", ""));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(*run, 2);

  // An old stream that ends later is not the one registered: the new entry stays. (A close
  // rather than a cancel: the driver sees its end only after the service has handled it.)
  client->CloseStream(Stream::kDebug);
  ASSERT_TRUE(Eventually([&] { return client->EndStatus(Stream::kDebug).has_value(); }));
  ASSERT_TRUE(Registered("s1"));
  EXPECT_EQ(*driver_->Service().GetServiceById("s1"), *svc);
}

// A driver that reconnects opens its new streams while the old ones are still ending. The old
// streams' ends must not remove the new registration, whether the new streams replaced them in
// the same entry or the entry was already gone and made anew; the end of a registered stream
// still removes the service.
TEST_F(ProviderTest, AReconnectSurvivesTheOldStreamsEndingAfterIt) {
  for (bool entry_gone_first : {false, true}) {
    SCOPED_TRACE(entry_gone_first ? "old entry removed before the reconnect" : "slots replaced");
    auto old_client = Connect("s1", AnswerWith(R"({"code":200,"result":"old"})"));
    if (entry_gone_first) {
      old_client->CloseStream(Stream::kStart);
      ASSERT_TRUE(Eventually([&] { return !Registered("s1"); }));
    }
    auto new_client = Connect("s1", AnswerWith(R"({"code":200,"result":"new"})"));
    // Closed by the driver, each old stream ends for the driver only after the service handled
    // its end.
    for (Stream st : driverlink::kAllStreams) old_client->CloseStream(st);
    ASSERT_TRUE(old_client->WaitEnded(5s));
    ASSERT_TRUE(Registered("s1"));
    for (Stream st : driverlink::kAllStreams) {
      EXPECT_FALSE(new_client->EndStatus(st).has_value()) << driverlink::StreamName(st);
    }
    auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        base::Context::Background().WithTimeout(5s), "s1", bll::RunMessage("t", "r", "n", "{}"));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    EXPECT_EQ(*run, "new");
    EXPECT_TRUE(driver_->Link()
                    .CallAndWait<model::StreamKind::kStart>(
                        base::Context::Background().WithTimeout(5s), "s1", bll::StartMessage("{}"))
                    .has_value());

    new_client->CloseStream(Stream::kBatchRun);
    EXPECT_TRUE(Eventually([&] { return !Registered("s1"); }));
  }
}

TEST_F(ProviderTest, StreamsOfServicesPastTheBoundEndWithResourceExhausted) {
  Restart({.MaxServices = 2});
  auto s1 = Connect("s1", AnswerWith(R"({"code":200,"result":1})"));
  auto s2 = Connect("s2", nullptr, {Stream::kRun});

  driverlink::ClientOptions options;
  options.streams = {Stream::kRun, Stream::kDebug};
  driverlink::DriverClient s3(NewChannel(), {"p1", "modbus", "m", "s3"}, options);
  s3.Start();
  ASSERT_TRUE(s3.WaitEnded(5s));
  for (Stream st : options.streams) {
    auto status = s3.EndStatus(st);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status->error_message(), "too many driver services connected (limit 2)");
  }
  EXPECT_FALSE(Registered("s3"));

  // A registered service still registers a replacement stream at the bound, and keeps serving.
  auto s1_again = Connect("s1", AnswerWith(R"({"code":200,"result":2})"), {Stream::kRun});
  auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      base::Context::Background().WithTimeout(5s), "s1", bll::RunMessage("t", "r", "n", ""));
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(*run, 2);

  // Once a service leaves, a new one takes its place.
  s2.reset();
  ASSERT_TRUE(Eventually([&] { return !Registered("s2"); }));
  auto s4 = Connect("s4", nullptr, {Stream::kRun});
  EXPECT_TRUE(Registered("s4"));
}

TEST_F(ProviderTest, BytesThatAreNoMessageEndTheStreamAndTheServerKeepsServing) {
  auto client = Connect("s1", nullptr, {Stream::kDebug});
  grpc::GenericStub generic(NewChannel());
  grpc::ClientContext ctx;
  for (const auto& [k, v] : driverlink::IdentityMetadata({"p1", "modbus", "m", "s2"})) {
    ctx.AddMetadata(k, v);
  }
  grpc::CompletionQueue cq;
  auto call = generic.PrepareCall(&ctx, "/driver.DriverService/RunStream", &cq);
  void* tag;
  bool ok;
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  ASSERT_TRUE(Eventually([&] { return Registered("s2"); }));
  grpc::Slice garbage(std::string("\xff\xff\xff\xff\x0f garbage", 14));
  grpc::ByteBuffer buffer(&garbage, 1);
  call->Write(buffer, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(3)) {
  }
  // gRPC's callback API reports an undecodable message like the end of the driver's sending
  // side, so the stream ends through the same end step.
  EXPECT_TRUE(Eventually([&] { return !Registered("s2"); }));
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }

  EXPECT_TRUE(Registered("s1"));
  driver::HealthCheckRequest req;
  req.set_service("s1");
  driver::HealthCheckResponse res;
  grpc::ClientContext hc;
  ASSERT_TRUE(Stub().HealthCheck(&hc, req, &res).ok());
  EXPECT_EQ(res.status(), driver::HealthCheckResponse::SERVING);
}

TEST_F(ProviderTest, HealthCheckAnswersServingWithTheErrorsOnceOrServiceUnknown) {
  auto client = Connect("s1", nullptr, {Stream::kStart});
  driver::Error failed;
  failed.set_code(driver::Error::Start);
  failed.set_message("执行实例 s1 重载错误,boom");
  driver_->Error().Set("s1", failed);

  driver::HealthCheckResponse first, second, unknown, empty;
  ASSERT_TRUE(client->HealthCheck(&first, 5s).ok());
  ASSERT_TRUE(client->HealthCheck(&second, 5s).ok());
  EXPECT_EQ(first.status(), driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(first.errors_size(), 1);
  EXPECT_EQ(first.errors(0).code(), driver::Error::Start);
  EXPECT_EQ(first.errors(0).message(), "执行实例 s1 重载错误,boom");
  EXPECT_EQ(second.status(), driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(second.errors_size(), 0);

  for (const char* id : {"nobody", ""}) {
    driver::HealthCheckRequest req;
    req.set_service(id);
    driver::HealthCheckResponse res;
    grpc::ClientContext ctx;
    ASSERT_TRUE(Stub().HealthCheck(&ctx, req, &res).ok()) << id;
    EXPECT_EQ(res.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
    ASSERT_EQ(res.errors_size(), 1);
    EXPECT_EQ(res.errors(0).code(), driver::Error::Health);
    EXPECT_EQ(res.errors(0).message(), "未找到运行的驱动服务");
  }
}

TEST_F(ProviderTest, DriverReportsAnswerUnimplementedForNow) {
  auto client = Connect("s1", nullptr, {Stream::kRun});
  using Report = driverlink::DriverClient::Report;
  for (Report kind : {Report::kEvent, Report::kCommandLog, Report::kUpdateTableData}) {
    driver::Response res;
    auto status = client->Send(kind, "p1", "{}", &res, 5s);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << driverlink::ReportName(kind);
  }
}

}  // namespace
}  // namespace linktest
