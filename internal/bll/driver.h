// Driver: the central driver-operations object. It owns the registry of connected driver services
// and the per-service error lists, and sends requests to drivers over their streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/model/driver_error.h"
#include "internal/model/driver_service.h"
#include "service/util/context.h"

namespace bll {

struct DriverSettings {
  // How long a request to a driver may wait for its answer when the caller's context has no
  // deadline (instance starts after a driver connects, for example). A caller's own deadline
  // always wins, and every wait also ends when the stream it went out on ends. The service sets
  // it from its `Timeout` setting (60 s unless configured).
  std::chrono::milliseconds AnswerWait{std::chrono::seconds(60)};
  // Bytes of requests that may wait to be written on one driver stream (a driver that stops
  // reading holds them); a request over the bound fails at once with code 130010027. A request
  // on its own always fits an empty queue. 0 or less: the default.
  int64_t StreamQueueBytes = kDefaultStreamQueueBytes;
  // Driver services the registry holds at once; a stream of one more service is refused with
  // RESOURCE_EXHAUSTED, while streams of registered services still register. 0 or less: the
  // default.
  int64_t MaxServices = static_cast<int64_t>(model::kDefaultMaxServices);

  static constexpr int64_t kDefaultStreamQueueBytes = int64_t{32} << 20;
};

class Driver {
 public:
  explicit Driver(DriverSettings settings = {});
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The settings in force, defaults applied.
  const DriverSettings& Settings() const { return settings_; }
  // The registry of connected driver services.
  model::DriverService& Service() { return service_; }
  // Errors collected for each service until its next health check.
  model::DriverError& Error() { return error_; }

  // Remote calls: each sends one request on the matching stream of the target service and waits
  // for the answer with the same request id. Failures of the last five carry the codes
  // 130010012 (not connected), 130010026 (stream not open), 130010027 (send failed or the
  // stream ended before answering), 130010028 (no answer in time), 130010029 (answer not
  // decodable) and 130010030 (the driver's own error text).

  // Asks any connected driver of type `driver_id` in the project for its configuration schema,
  // which must be a JSON string. Errors are plain texts (only "not connected" has a code).
  errors::Result<std::string> GrpcSchema(const util::Context& ctx, const std::string& project_id,
                                         const std::string& driver_id);
  // Hands the instance configuration document to the driver service `service_id`.
  errors::Status GrpcStart(const util::Context& ctx, const std::string& service_id,
                           std::string config);
  // One command for one record; the answer's `result`.
  errors::Result<nlohmann::json> GrpcRun(const util::Context& ctx, const std::string& service_id,
                                         const std::string& table_id, const std::string& id,
                                         const std::string& serial_no, std::string command);
  // One tag write for one record, on the write-tag stream.
  errors::Result<nlohmann::json> GrpcWriteTag(const util::Context& ctx,
                                              const std::string& service_id,
                                              const std::string& table_id, const std::string& id,
                                              const std::string& serial_no, std::string command);
  // One command for many records of one table.
  errors::Result<nlohmann::json> GrpcBatchRun(const util::Context& ctx,
                                              const std::string& service_id,
                                              const std::string& table_id,
                                              const std::vector<std::string>& ids,
                                              const std::string& serial_no, std::string command);
  // An opaque debug payload; the answer's `result`.
  errors::Result<nlohmann::json> GrpcDebug(const util::Context& ctx,
                                           const std::string& service_id, std::string data);

 private:
  // The context a wait uses: the caller's, bounded by AnswerWait when it has no deadline.
  util::Context Bounded(const util::Context& ctx) const;

  DriverSettings settings_;
  model::DriverService service_;
  model::DriverError error_;
};

}  // namespace bll
