// Errors waiting for a driver's next health check.
#include "internal/model/driver_error.h"

namespace model {

void DriverError::Set(const std::string& service_id, driver::Error error) {
  std::lock_guard lock(lock_);
  errors_[service_id].push_back(std::move(error));
}

std::vector<driver::Error> DriverError::Get(const std::string& service_id) {
  std::lock_guard lock(lock_);
  std::vector<driver::Error> out;
  auto it = errors_.find(service_id);
  if (it != errors_.end()) out.swap(it->second);  // the entry stays, emptied
  return out;
}

}  // namespace model
