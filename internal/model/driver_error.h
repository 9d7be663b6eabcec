// DriverError: per service id, the errors the service's next health check hands back.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/driver.pb.h"

namespace model {

class DriverError {
 public:
  // Appends `error` to the list of `service_id`.
  void Set(const std::string& service_id, driver::Error error);
  // The list of `service_id`, leaving an empty one in its place (read-and-clear).
  std::vector<driver::Error> Get(const std::string& service_id);

 private:
  std::mutex lock_;  // guards errors_
  std::unordered_map<std::string, std::vector<driver::Error>> errors_;
};

}  // namespace model
