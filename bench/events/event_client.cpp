// bench_events_client: a driver process that does nothing but report events. It keeps a fixed
// number of `Event` calls in flight on one channel for a while, each for one of a hundred records
// of one table, and prints what was acknowledged:
//
//   bench_events_client TARGET PROJECT TABLE SECONDS IN_FLIGHT
//   -> "acked <n> failed <n> first-error <text>"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "driver/driver.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

class Sender {
 public:
  Sender(std::shared_ptr<grpc::Channel> channel, std::string project, std::string table)
      : stub_(driver::DriverService::NewStub(std::move(channel))),
        project_(std::move(project)),
        table_(std::move(table)) {}

  // Sends until `until`, `in_flight` calls at a time; returns once every call has ended.
  void Run(Clock::time_point until, int in_flight) {
    until_ = until;
    outstanding_ = in_flight;
    for (int i = 0; i < in_flight; ++i) Issue();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

  long acked() const { return acked_; }
  long failed() const { return failed_; }
  std::string first_error() {
    std::lock_guard lock(mu_);
    return first_error_;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    driver::Request req;
    driver::Response res;
  };

  void Done(Call* call, bool ok, const std::string& error) {
    if (ok) {
      ++acked_;
    } else {
      ++failed_;
      std::lock_guard lock(mu_);
      if (first_error_.empty()) first_error_ = error;
    }
    delete call;
    Issue();
  }

  void Issue() {
    if (Clock::now() >= until_) {
      std::lock_guard lock(mu_);
      if (--outstanding_ == 0) cv_.notify_all();
      return;
    }
    auto* call = new Call;
    call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    long n = next_++;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    call->req.set_project(project_);
    call->req.set_data(fmt::format(
        R"({{"table":"{}","id":"r{}","eventId":"alarm","time":{},"data":{{"temp":81.5,"unit":"C"}}}})",
        table_, n % 100, ms));
    stub_->async()->Event(&call->ctx, &call->req, &call->res, [this, call](grpc::Status s) {
      Done(call, s.ok() && call->res.status(), s.ok() ? call->res.info() : s.error_message());
    });
  }

  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::string project_, table_;
  Clock::time_point until_;
  std::atomic<long> next_{0}, acked_{0}, failed_{0};
  std::mutex mu_;  // guards outstanding_, first_error_
  std::condition_variable cv_;
  int outstanding_ = 0;
  std::string first_error_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TARGET PROJECT TABLE SECONDS IN_FLIGHT\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  Sender sender(channel, argv[2], argv[3]);
  // Start together with the other clients: the parent starts the clock on the "ready" line.
  std::printf("ready\n");
  std::fflush(stdout);
  sender.Run(Clock::now() + std::chrono::milliseconds(static_cast<long>(std::atof(argv[4]) * 1000)),
             std::atoi(argv[5]));
  std::printf("acked %ld failed %ld first-error %s\n", sender.acked(), sender.failed(),
              sender.first_error().c_str());
  std::fflush(stdout);
  return 0;
}
