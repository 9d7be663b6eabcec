// Fleet: the driver identities one simulator process runs, each a DriverClient answering by the
// configured behaviours, checking its health periodically, reporting once connected and, when
// asked to, reconnecting after losing a stream. Every event is printed as one line on stdout.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "base/executor.h"
#include "driverlink/driver_client.h"
#include "tools/driver-sim/behaviour.h"

namespace sim {

struct FleetOptions {
  std::string target;  // host:port of the service
  // How to connect (driverlink::MakeCredentials); null: plain connections.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string server_name;  // checked against the service's certificate instead of the host
  std::vector<driverlink::Identity> identities;
  std::vector<driverlink::Stream> streams{driverlink::kAllStreams.begin(),
                                          driverlink::kAllStreams.end()};
  std::array<Behaviour, 6> behaviours;              // by stream
  std::array<FailFirst, 6> fail_first;              // by stream; counted over all identities
  std::optional<driverlink::Metadata> metadata;     // raw metadata instead of the identities'
  std::chrono::milliseconds health_interval{5000};  // 0: no health checks
  std::vector<std::pair<driverlink::DriverClient::Report, std::string>> reports;
  std::string report_project;              // empty: the identity's project
  std::chrono::milliseconds reconnect{0};  // 0: no reconnecting
  int channels = 1;
  bool quiet = false;
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  void Start();
  void Stop();

 private:
  struct Member {
    driverlink::Identity identity;
    std::mutex mu;  // guards client
    std::shared_ptr<driverlink::DriverClient> client;
    std::atomic<bool> reconnecting{false};
    std::mutex health_mu;  // guards last_health
    std::string last_health;
  };

  std::shared_ptr<driverlink::DriverClient> Connect(size_t index);
  void OnRequest(Member& member, const driverlink::Request& request,
                 const driverlink::Reply& reply);
  void OnReady(Member& member, driverlink::DriverClient* client);
  void OnEnd(size_t index, driverlink::Stream stream, const grpc::Status& status);
  void Reconnect(size_t index);
  void CheckHealth();
  void PrintHealth(Member& member, const grpc::Status& status,
                   const driver::HealthCheckResponse& response);

  // Unary calls in flight hold the fleet: Stop waits for their answers (each has a deadline).
  void CallStarted();
  void CallEnded();

  const FleetOptions options_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<Member>> members_;
  std::atomic<bool> stopping_{false};
  std::array<std::atomic<int64_t>, 6> requests_{};  // requests received, by stream
  base::Executor executor_{2};
  std::shared_ptr<base::Executor::Timer> health_timer_;  // guarded by timer_mu_
  std::mutex timer_mu_;
  std::mutex calls_mu_;  // guards calls_
  std::condition_variable calls_cv_;
  int calls_ = 0;
};

// Writes one line to stdout at once (lines of many threads never mix) and flushes it.
void PrintLine(const std::string& line);

// The name of a gRPC status code ("UNIMPLEMENTED").
const char* CodeName(grpc::StatusCode code);

}  // namespace sim
