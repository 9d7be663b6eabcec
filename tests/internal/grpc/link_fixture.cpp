// The in-process link server used by the link tests.
#include "tests/internal/grpc/link_fixture.h"

#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "internal/router/router.h"

namespace linktest {

// SetUp and Restart both pass through TearDown, so a test can change the driver settings midway
// and get a new server. Restart puts a Driver behind a router, lets the server's builder callback
// register that router with a recovery chain, and opens a stub on the port the server reports.
// Clients made by Connect reach the same driver_, so a test can act on one side and inspect the
// other.
void LinkTest::SetUp() { Restart({}); }

void LinkTest::TearDown() {
  stub_.reset();
  // The first Restart gets here before there is a server, hence the null check.
  if (server_) server_->Stop(std::chrono::seconds(0));
  server_.reset();
}

void LinkTest::Restart(bll::DriverSettings settings) {
  TearDown();
  driver_ = std::make_shared<bll::Driver>(settings);
  provider::ProviderDeps deps;
  deps.DriverBll = driver_;
  auto router = std::make_shared<router::GrpcRouter>(deps);
  auto chain = std::make_shared<grpcmw::UnaryChain>();
  chain->Use(grpcmw::Recovery());
  app::GrpcServerOptions options;
  options.host = "127.0.0.1";
  // The callback captures both shared_ptrs by value, so router and chain outlive this function for
  // as long as the callback is kept.
  server_ = std::make_unique<app::GrpcServer>(
      options, [router, chain](grpc::ServerBuilder& builder) { router->Register(builder, chain); });
  auto started = server_->Start();
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  stub_ = driver::DriverService::NewStub(NewChannel());
}

std::shared_ptr<grpc::Channel> LinkTest::NewChannel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                             grpc::InsecureChannelCredentials());
}

std::unique_ptr<driverlink::DriverClient> LinkTest::Connect(const std::string& service_id,
                                                            driverlink::Handler handler,
                                                            std::vector<driverlink::Stream> streams) {
  driverlink::ClientOptions options;
  options.handler = std::move(handler);
  options.streams = std::move(streams);
  auto client = std::make_unique<driverlink::DriverClient>(
      NewChannel(), driverlink::Identity{"p1", "modbus", "Modbus 驱动", service_id}, options);
  client->Start();
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(client->WaitReady(5s)) << "streams of " << service_id << " not accepted";
  return client;
}

bool LinkTest::Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // The last look after the deadline catches a condition that became true during the final
    // sleep.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

driverlink::Handler AnswerWith(std::string message) {
  return [message](const driverlink::Request&, const driverlink::Reply& reply) {
    reply.Send(message);
  };
}

}  // namespace linktest
