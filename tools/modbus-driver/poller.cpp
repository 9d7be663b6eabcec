// The polling thread.
#include "poller.h"

#include <chrono>
#include <set>

#include "codec.h"

namespace modbusdrv {
namespace {

// Reads the plan's tags in a loop on one thread and reports those that changed. Apply hands over a
// plan under mu_ and wakes Loop, which drops state of tags that are gone, runs a Cycle and waits
// for the interval. The maps last_ and errors_ carry state between cycles and are keyed by table,
// record and tag.
std::string Key(const RecordPlan& record, const TagMap& tag) {
  return record.table + "\n" + record.id + "\n" + tag.id;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Poller::Poller(Device& device, Report report, Log log)
    : device_(device),
      report_(std::move(report)),
      log_(std::move(log)),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

Poller::~Poller() { Stop(); }

void Poller::Stop() {
  // Wakes the wait in Loop; a cycle already running finishes before join returns. A second call,
  // as from the destructor, finds nothing to join.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Poller::Apply(std::shared_ptr<const Plan> plan) {
  std::lock_guard lock(mu_);
  plan_ = std::move(plan);
  changed_ = true;
  cv_.notify_all();
}

void Poller::Loop(std::stop_token stop) {
  std::shared_ptr<const Plan> seen;
  while (!stop.stop_requested()) {
    std::shared_ptr<const Plan> plan;
    {
      std::lock_guard lock(mu_);
      plan = plan_;
      // Cleared together with reading plan_, so a plan applied during the cycle sets it again and
      // the wait below returns at once.
      changed_ = false;
    }
    // Compared by pointer: a newly built plan counts as new even with equal contents. Tags it
    // still has keep their last reported value.
    if (plan && plan != seen) Forget(*plan);
    seen = plan;
    if (plan) Cycle(*plan);
    auto interval = plan ? plan->device.poll_interval : std::chrono::milliseconds(1000);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, interval, [this] { return changed_; });
  }
}

void Poller::Forget(const Plan& plan) {
  std::set<std::string> keep;
  for (const auto& r : plan.records) {
    for (const auto& t : r.tags) keep.insert(Key(r, t));
  }
  std::erase_if(last_, [&](const auto& kv) { return !keep.contains(kv.first); });
  std::erase_if(errors_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

void Poller::Cycle(const Plan& plan) {
  for (const auto& record : plan.records) {
    nlohmann::json changes = nlohmann::json::object();
    for (const auto& tag : record.tags) {
      if (!tag.readable) continue;
      auto value = device_.Read(record.unit_id, tag, Device::Urgency::kPatient);
      const std::string key = Key(record, tag);
      if (!value) {
        // Changes already gathered for this record are dropped here, but last_ is untouched, so
        // the next cycle compares against the same values.
        if (!device_.Connected()) return;  // the device is down: the back-off decides
        // The device answered with an exception for this tag: say so once, go on with the rest.
        if (errors_[key] != value.error()) {
          log_("poll " + record.table + "/" + record.id + " " + tag.id + ": " + value.error());
        }
        errors_[key] = value.error();
        continue;
      }
      // A good read forgets the error, so the same one is logged again if it returns.
      errors_.erase(key);
      auto last = last_.find(key);
      // A tag with no acknowledged value yet is compared against JSON null.
      const nlohmann::json& before = last == last_.end() ? nullptr : last->second;
      if (BeyondDeadband(before, *value, tag.deadband)) changes[tag.id] = *value;
    }
    if (changes.empty()) continue;
    nlohmann::json event = {{"table", record.table},
                            {"id", record.id},
                            {"eventId", plan.device.event_id},
                            {"time", NowMs()},
                            {"data", changes}};
    if (!report_(event)) continue;  // not acknowledged: the same change is seen again next cycle
    // Only reported tags move their base, so slow drift adds up: after 100 was reported with a
    // dead band of 5, readings of 103 and then 106 are both compared with 100. The key must match
    // the one Key builds.
    for (const auto& [id, value] : changes.items()) {
      last_[record.table + "\n" + record.id + "\n" + id] = value;
    }
  }
}

}  // namespace modbusdrv
