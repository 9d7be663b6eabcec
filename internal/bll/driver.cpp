// The Driver object: construction. Its remote calls live in driver_grpc.cpp.
#include "internal/bll/driver.h"

#include "internal/bll/driver_auto_reload.h"

namespace bll {

namespace {

DriverSettings WithDefaults(DriverSettings s) {
  if (s.StreamQueueBytes <= 0) s.StreamQueueBytes = DriverSettings::kDefaultStreamQueueBytes;
  if (s.MaxServices <= 0) s.MaxServices = static_cast<int64_t>(model::kDefaultMaxServices);
  return s;
}

}  // namespace

Driver::Driver(DriverSettings settings, DriverDeps deps)
    : settings_(WithDefaults(settings)),
      deps_(std::move(deps)),
      service_(static_cast<size_t>(settings_.MaxServices)) {}

Driver::~Driver() = default;

}  // namespace bll
