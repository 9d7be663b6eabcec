// Requests: the driver's answers to what the service sends on its streams. Every request is
// handed to one worker thread (gRPC's callback threads never block on the device) and answered
// from there in arrival order:
//   start     the configuration document: {"code":200,"result":"ok"} once applied, or
//             {"code":400,"error":<reason>} when it is malformed (the previous plan stays)
//   run       a command: its tag writes, then {"code":200,"result":{<tag>: <value read back>}}
//   writeTag  one tag write: {"code":200,"result":<value read back>}
//   batchRun  a command for several records: {"code":200,"result":{<record>: {"result"|"error"}}}
//   schema    a JSON text describing the settings and tag shapes
//   debug     the connection state
// Device errors (Modbus exceptions, connection failures) answer {"code":500,"error":<text>};
// requests that do not fit the plan answer 400.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include <driverlink/driver_client.h>
#include <driverlink/worker.h>
#include "device.h"
#include "poller.h"
#include "settings.h"

namespace modbusdrv {

class Requests {
 public:
  using Log = std::function<void(const std::string&)>;
  Requests(Device& device, Poller& poller, Log log);
  ~Requests();

  // A driverlink handler: queues the request and returns at once.
  void Handle(const driverlink::Request& request, const driverlink::Reply& reply);
  // Takes no more requests; answers those already queued, then returns.
  void Stop();

 private:
  nlohmann::json Answer(const driverlink::Request& request);
  nlohmann::json Start(const std::string& config);
  nlohmann::json Run(const RecordPlan& record, const std::string& command);
  nlohmann::json WriteTag(const RecordPlan& record, const std::string& document);
  nlohmann::json BatchRun(const driverlink::Request& request);
  std::shared_ptr<const Plan> CurrentPlan();

  Device& device_;
  Poller& poller_;
  const Log log_;
  std::mutex mu_;  // guards plan_
  std::shared_ptr<const Plan> plan_;
  driverlink::Worker worker_{"modbus-requests"};
};

}  // namespace modbusdrv
