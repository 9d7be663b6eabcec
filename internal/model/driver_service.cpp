// The driver service registry.
#include "internal/model/driver_service.h"

#include <mutex>

#include "errors/codes.h"
#include "errors/response_error.h"

namespace model {
namespace {

// Finds, lists and removes connected driver services in one map keyed by service id. Readers share
// the lock and removal takes it exclusively. Lookups hand out shared pointers, so a service found
// here outlives the removal of its entry for as long as the caller holds it.
errors::Error NotFound() {
  return errors::New400Response(errors::kCodeDriverServiceNotFound,
                                errors::kMsgDriverServiceNotFound);
}

}  // namespace

DriverService::DriverService(size_t max_services)
    : max_services_(max_services > 0 ? max_services : kDefaultMaxServices) {}

errors::Error DriverService::RegistryFull() const {
  return errors::Error::Newf("too many driver services connected (limit {})", max_services_);
}

void DriverService::DeleteService(const std::string& service_id) {
  std::unique_lock lock(lock_);
  services_.erase(service_id);
}

DriverService::ServiceMapType DriverService::ServiceMap() const {
  std::shared_lock lock(lock_);
  // The copy is made before the lock is released; it shares the Service objects but not later
  // additions or removals.
  return services_;
}

std::vector<entity::Driver> DriverService::Drivers(const std::string& project_id) const {
  std::vector<entity::Driver> out;
  std::shared_lock lock(lock_);
  for (const auto& [id, service] : services_) {
    const auto& meta = service->Meta();
    // Nothing is merged: two services of one driver type give two items.
    if (meta.ProjectId == project_id) out.push_back(entity::Driver{meta.DriverId, meta.DriverName});
  }
  return out;
}

errors::Result<std::shared_ptr<Service>> DriverService::GetServiceById(
    const std::string& service_id) const {
  std::shared_lock lock(lock_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return errors::Fail(NotFound());
  return it->second;
}

errors::Result<std::shared_ptr<Service>> DriverService::GetService(
    const std::string& project_id, const std::string& driver_id) const {
  std::shared_lock lock(lock_);
  // The key is the service id, so project and driver need a full scan. With several matches the
  // map's unspecified order decides which is returned.
  for (const auto& [id, service] : services_) {
    const auto& meta = service->Meta();
    if (meta.ProjectId == project_id && meta.DriverId == driver_id) return service;
  }
  return errors::Fail(NotFound());
}

}  // namespace model
