// Link: the driver's connection to the service over driverlink_client. Opens the six streams,
// passes every request to the handler, sends Event reports, and when a stream ends (the service
// restarted, the network broke) opens all streams again after a delay, so that the service
// sends a fresh start configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>

#include <driverlink/driver_client.h>
#include <driverlink/worker.h>

namespace modbusdrv {

class Link {
 public:
  using Log = std::function<void(const std::string&)>;
  Link(std::shared_ptr<grpc::Channel> channel, driverlink::Identity identity,
       driverlink::Handler handler, std::chrono::milliseconds reconnect, Log log);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Start();
  void Stop();
  // Sends an Event document; true when the service answered with status true.
  bool Event(const std::string& data, std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<driverlink::DriverClient> Connect();
  void Ended(driverlink::Stream stream, const grpc::Status& status);
  void Reconnect();

  const std::shared_ptr<grpc::Channel> channel_;
  const driverlink::Identity identity_;
  const driverlink::Handler handler_;
  const std::chrono::milliseconds reconnect_;
  const Log log_;
  std::mutex mu_;  // guards client_
  std::shared_ptr<driverlink::DriverClient> client_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reconnecting_{false};
  driverlink::Worker worker_{"modbus-link"};  // reconnects only
};

}  // namespace modbusdrv
