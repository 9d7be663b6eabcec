// The gRPC services of the simulated platform, each method answering through State and
// recorded by Recorder.
#pragma once

#include <memory>
#include <vector>

#include <grpcpp/server_builder.h>

#include "recorder.h"
#include "state.h"

namespace platformsim {

// Every simulated service, ready to be registered on a server builder.
class Services {
 public:
  Services(State& state, Recorder& recorder);
  ~Services();
  void RegisterAll(grpc::ServerBuilder& builder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platformsim
