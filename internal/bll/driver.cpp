// The Driver object: construction. Its remote calls live in driver_grpc.cpp.
#include "internal/bll/driver.h"

#include "base/deadlines.h"
#include "base/executor.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/bll/record_pump.h"

namespace bll {

namespace {

DriverSettings WithDefaults(DriverSettings s) {
  const DriverSettings defaults;
  if (s.StreamQueueBytes <= 0) s.StreamQueueBytes = DriverSettings::kDefaultStreamQueueBytes;
  if (s.MaxMessageBytes <= 0) s.MaxMessageBytes = DriverSettings::kDefaultMaxMessageBytes;
  if (s.MaxServices <= 0) s.MaxServices = static_cast<int64_t>(model::kDefaultMaxServices);
  if (s.MaxRetry < 0) s.MaxRetry = defaults.MaxRetry;
  if (s.BatchMaxRecords <= 0) s.BatchMaxRecords = defaults.BatchMaxRecords;
  if (s.BatchInFlight <= 0) s.BatchInFlight = defaults.BatchInFlight;
  if (s.BatchInFlightTotal <= 0) s.BatchInFlightTotal = defaults.BatchInFlightTotal;
  return s;
}

}  // namespace

// Threads of the pool a Driver makes for itself when it is given no workers (tests, tools).
constexpr size_t kOwnWorkers = 4;

Driver::Driver(DriverSettings settings, DriverDeps deps)
    : waits_(std::make_unique<base::Deadlines>()),
      own_workers_(deps.Workers ? nullptr : std::make_shared<base::Executor>(kOwnWorkers, "command")),
      settings_(WithDefaults(settings)),
      deps_(std::move(deps)),
      service_(static_cast<size_t>(settings_.MaxServices)),
      batch_slots_(
          std::make_shared<RecordSlots>(static_cast<size_t>(settings_.BatchInFlightTotal))) {}

Driver::~Driver() {
  // Continuations on the Driver's own workers use its members: let them end while all members
  // still exist (the members are destroyed after this body).
  if (own_workers_) own_workers_->Stop();
  Stop();
}

void Driver::Stop() {
  waits_->Stop();
  std::unique_ptr<base::Executor> expiry;
  {
    std::lock_guard lock(batch_mu_);
    expiry = std::move(batch_expiry_);
  }
  if (expiry) expiry->Stop();
}

base::Executor& Driver::Workers() const {
  return deps_.Workers ? *deps_.Workers : *own_workers_;
}
base::Executor& Driver::Reloads() const { return deps_.Reloads ? *deps_.Reloads : Workers(); }
base::Executor& Driver::Batches() const { return deps_.Batches ? *deps_.Batches : Workers(); }

void Driver::Post(std::function<void()> fn) { Workers().Post(std::move(fn)); }

}  // namespace bll
