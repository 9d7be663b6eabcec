// AutoReloads: each group's scheduled reload. A reload registers the group's job with the cron
// scheduler; the job compares the group's device configuration and tables with what it saw last
// and sends the documents again only when they changed.
//
// Threads: registrations run on the caller's thread (a reload) and are serialised per group;
// jobs read on the cron scheduler's workers and send without a thread waiting for the drivers;
// a tick that finds the job's last run still sending is skipped.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instance.h"

namespace cron {
class CustomCron;
}

namespace bll {

class DriverInstanceBase;
class GroupConfigs;

// Lets scheduled runs reach what they use only while it lives. Its destruction closes the gate,
// waiting for a run in progress (bounded by the run's own deadline); later runs do nothing.
class AutoReloadGate {
 public:
  struct State {
    std::shared_mutex mu;  // shared by a run, exclusive to close
    bool open = true;      // guarded by mu
  };
  explicit AutoReloadGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~AutoReloadGate() {
    std::unique_lock lock(state_->mu);
    state_->open = false;
  }
  AutoReloadGate(const AutoReloadGate&) = delete;
  AutoReloadGate& operator=(const AutoReloadGate&) = delete;

 private:
  std::shared_ptr<State> state_;
};

class AutoReloads {
 public:
  // Jobs run on `cron`'s workers: they read the group's instances from `instances`, its tables
  // and send through `configs`, each run bounded by `answer_wait` (60 s when not positive). The
  // owner closes the gate (GateState) before any of these go.
  AutoReloads(std::shared_ptr<cron::CustomCron> cron,
              std::shared_ptr<DriverInstanceBase> instances, GroupConfigs& configs,
              std::chrono::milliseconds answer_wait);

  // (Re)registers the group's scheduled reload from its "one" or "cluster" instance when it asks
  // for one (`autoReload` set, not disabled, with an expression); any earlier job of the group is
  // removed first. Fails with the decoding error of `autoReload`, the copy error of `device` or
  // the scheduler's parse error; the group has no job then.
  errors::Status Register(const std::string& project_id, const std::string& group_id,
                          const std::vector<entity::DriverInstanceSchema>& instances,
                          const std::vector<entity::TableSchema>& tables);

  std::shared_ptr<AutoReloadGate::State> GateState() const { return gate_; }

 private:
  struct Job;
  errors::Status Schedule(AutoReloadRunning& running, const std::string& project_id,
                          const std::string& group_id,
                          const std::vector<entity::DriverInstanceSchema>& instances,
                          const std::vector<entity::TableSchema>& tables);
  // One tick of a group's job.
  void Run(const std::shared_ptr<Job>& job);

  std::shared_ptr<cron::CustomCron> cron_;
  std::shared_ptr<DriverInstanceBase> instances_;
  GroupConfigs& configs_;
  std::chrono::milliseconds answer_wait_;
  std::shared_ptr<AutoReloadGate::State> gate_ = std::make_shared<AutoReloadGate::State>();
  // AutoReloadConfig: each group's entry, by group id. mu_ guards the map only (a find-or-store);
  // each entry's own lock serialises its group's registration.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AutoReloadRunning>> groups_;
};

}  // namespace bll
