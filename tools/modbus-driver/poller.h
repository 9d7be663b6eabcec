// Poller: one thread that reads every readable tag of every record of the current plan at the
// plan's polling interval and reports the tags that moved beyond their dead band, one Event per
// record and cycle. A value counts as reported only once the service acknowledged the Event, so
// a change whose report failed is reported again on the next cycle. While the device is down a
// cycle stops at the first connection error (the device's back-off decides when to retry).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "device.h"
#include "settings.h"

namespace modbusdrv {

class Poller {
 public:
  // Sends one Event document; true once the service acknowledged it.
  using Report = std::function<bool(const nlohmann::json& event)>;
  using Log = std::function<void(const std::string&)>;

  Poller(Device& device, Report report, Log log);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls `plan` from now on (a cycle starts at once).
  void Apply(std::shared_ptr<const Plan> plan);
  void Stop();

 private:
  void Loop(std::stop_token stop);
  void Cycle(const Plan& plan);
  // Drops what was reported for tags the plan no longer has.
  void Forget(const Plan& plan);

  Device& device_;
  const Report report_;
  const Log log_;
  std::mutex mu_;  // guards plan_ and changed_
  std::condition_variable_any cv_;
  std::shared_ptr<const Plan> plan_;
  bool changed_ = false;
  // Poll thread only: "table\nrecord\ntag" -> the value last reported, and the last read error.
  std::map<std::string, nlohmann::json> last_;
  std::map<std::string, std::string> errors_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace modbusdrv
