// The raw baseline: a bare gRPC server whose RunStream pushes RunRequests to the connected
// driver and counts the answers, keeping a fixed number in flight from its callbacks alone (no
// registry, no request table, no JSON, no waiting threads).
#pragma once

#include <atomic>
#include <memory>

#include <grpcpp/server.h>

#include "driver/driver.grpc.pb.h"

namespace benchlink {

class RawEchoServer {
 public:
  // Every request is `request` with a 36-character request id of its own.
  RawEchoServer(driver::RunRequest request, int in_flight);
  ~RawEchoServer();
  int Port() const { return port_; }

  // Answers counted so far.
  long Answers() const { return answers_.load(); }
  // Lets streams push requests; after Stop the ones in flight drain and no more are sent.
  void Go() { go_ = true; }
  void Stop() { go_ = false; }
  bool Going() const { return go_.load(); }

  struct Service;

 private:
  driver::RunRequest request_;
  int in_flight_;
  std::atomic<long> answers_{0};
  std::atomic<bool> go_{false};
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  friend struct Service;
};

}  // namespace benchlink
