// The raw bidirectional echo used as the baseline of the link benchmark.
#include "bench/link/raw_echo.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace benchlink {

namespace {

// Keeps a fixed window of requests open on one bidirectional stream, sending a new one for each
// answer read. The server makes one RawStream per RunStream call; its constructor fills the
// window, and after that only a successful read adds a request, so Go has to come before the
// driver connects. Read and write callbacks can run at the same time, which is why the queue and
// flags change under mu_.
class RawStream final : public grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest> {
 public:
  RawStream(const driver::RunRequest& request, int in_flight, std::atomic<long>* answers,
            const RawEchoServer* server)
      : request_(request), answers_(answers), server_(server) {
    StartSendInitialMetadata();
    StartRead(&in_);
    std::lock_guard lock(mu_);
    for (int i = 0; i < in_flight; ++i) EnqueueLocked();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lock(mu_);
      // A write still running holds the stream open; OnWriteDone then sees done_ and finishes it.
      done_ = true;
      if (!writing_) Finish(grpc::Status::OK);
      return;
    }
    answers_->fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    EnqueueLocked();
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    queue_.pop_front();
    if (done_ || !ok) {
      if (!finished_) Finish(grpc::Status::OK);
      finished_ = true;
      return;
    }
    if (!queue_.empty()) StartFront();
  }

  void OnDone() override { delete this; }

 private:
  // One more request in flight, while the load runs.
  void EnqueueLocked() {
    if (done_ || !server_->Going()) return;
    driver::RunRequest r = request_;
    // Zero-padded, so the first id is 35 zeros and a 1. Each stream counts for itself, and two
    // streams repeat ids.
    r.set_request(fmt::format("{:036d}", ++next_id_));
    queue_.push_back(std::move(r));
    if (!writing_) StartFront();
  }
  void StartFront() {
    writing_ = true;
    // gRPC reads the message until OnWriteDone, so it stays at the front until then; push_back on
    // a deque does not move it.
    StartWrite(&queue_.front());
  }

  const driver::RunRequest& request_;
  std::atomic<long>* answers_;
  const RawEchoServer* server_;
  std::mutex mu_;  // guards everything below
  std::deque<driver::RunRequest> queue_;
  bool writing_ = false, done_ = false, finished_ = false;
  long next_id_ = 0;
  driver::RunResult in_;
};

}  // namespace

struct RawEchoServer::Service final
    : driver::DriverService::WithCallbackMethod_RunStream<driver::DriverService::Service> {
  explicit Service(RawEchoServer* owner) : owner(owner) {}
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext*) override {
    return new RawStream(owner->request_, owner->in_flight_, &owner->answers_, owner);
  }
  RawEchoServer* owner;
};

RawEchoServer::RawEchoServer(driver::RunRequest request, int in_flight)
    : request_(std::move(request)), in_flight_(in_flight),
      service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

RawEchoServer::~RawEchoServer() {
  // A deadline of now cancels open calls instead of waiting for drivers to hang up.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace benchlink
