// An in-process gRPC server built like the service's own (GrpcRouter with DriverProvider over a
// Driver, behind the unary chain) on a free loopback port, and driver clients connected to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/channel.h>

#include "driver/driver.grpc.pb.h"
#include "driverlink/driver_client.h"
#include "internal/bll/driver.h"
#include "service/app/grpc_server.h"

namespace linktest {

using namespace std::chrono_literals;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rebuilds the server over a Driver with these settings.
  void Restart(bll::DriverSettings settings);

  std::shared_ptr<grpc::Channel> NewChannel() const;
  driver::DriverService::Stub& Stub() { return *stub_; }

  // A started client of identity (p1, modbus, "Modbus 驱动", service_id).
  std::unique_ptr<driverlink::DriverClient> Connect(
      const std::string& service_id, driverlink::Handler handler,
      std::vector<driverlink::Stream> streams = {driverlink::kAllStreams.begin(),
                                                 driverlink::kAllStreams.end()});

  // Waits until `pred` holds or the bound passes; returns the last value of `pred`.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 5s);

  bool Registered(const std::string& service_id) {
    return driver_->Service().GetServiceById(service_id).has_value();
  }

  std::shared_ptr<bll::Driver> driver_;
  std::unique_ptr<app::GrpcServer> server_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
};

// A handler that answers every request with `message`.
driverlink::Handler AnswerWith(std::string message);

// A 400 response error with `code` whose text is `text`.
inline void ExpectCode(const errors::Error& err, int64_t code, const std::string& text) {
  const auto* res = err.Response();
  ASSERT_NE(res, nullptr) << err.Text();
  EXPECT_EQ(res->Code, code) << err.Text();
  EXPECT_EQ(res->StatusCode, 400);
  EXPECT_EQ(err.Text(), text);
}

}  // namespace linktest
