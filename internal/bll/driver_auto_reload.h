// AutoReloadRunning: one group's scheduled reload. The job compares the group's device
// configuration and tables with what it saw last and runs the reload only when they changed.
// Also the group helpers that starts and scheduled reloads share.
//
// Threads: registrations run on the caller's thread (a reload) and are serialised per group by
// `lock`; jobs read on the cron scheduler's workers and send without a thread waiting for the
// drivers; a tick that finds the job's last run still sending is skipped.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instance.h"
#include "service/cron/cron.h"

namespace bll {

class Driver;

// The group's "one" or "cluster" instance: the last such in list order; null when none.
const entity::DriverInstanceSchema* GroupHead(
    const std::vector<entity::DriverInstanceSchema>& instances);
// The group device configuration: the `device` of GroupHead, null when there is none.
nlohmann::json GroupDevice(const std::vector<entity::DriverInstanceSchema>& instances);

// Lets scheduled runs reach their Driver only while it lives. The Driver owns the gate; its
// destruction closes it, waiting for a run in progress (bounded by the run's own deadline).
class AutoReloadGate {
 public:
  struct State {
    std::shared_mutex mu;  // shared by a run, exclusive to close
    bool open = true;      // guarded by mu
  };
  AutoReloadGate() : state_(std::make_shared<State>()) {}
  ~AutoReloadGate() {
    std::unique_lock lock(state_->mu);
    state_->open = false;
  }
  AutoReloadGate(const AutoReloadGate&) = delete;
  AutoReloadGate& operator=(const AutoReloadGate&) = delete;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class AutoReloadRunning {
 public:
  // Serialises re-registration of the group's job.
  std::mutex lock;
  // The group's current job; 0 when none is registered. Guarded by `lock`.
  cron::EntryID EntryID = 0;

  // Removes the group's job and registers a new one from the group's "one" or "cluster"
  // instance when it asks for scheduled reloads (`autoReload` set, not disabled, with an
  // expression). Fails with the decoding error of `autoReload`, the copy error of `device` or
  // the scheduler's parse error; the group has no job then.
  errors::Status autoReload(Driver& driver, const std::string& project_id,
                            const std::string& group_id,
                            const std::vector<entity::DriverInstanceSchema>& instances,
                            const std::vector<entity::TableSchema>& tables);

  // True when the table lists differ: count, a table missing by id, its device, its number of
  // records, a record missing by id, a record's name or device. Records' `disable` and `off`
  // are not compared.
  static bool diff(const std::vector<entity::TableSchema>& saved,
                   const std::vector<entity::TableSchema>& fresh);
  // True when `settings`, `tags` (by `id`) or `commands` (by `name`) differ; the order of tags
  // and commands does not count; `driver`, `groupId` and `events` are not compared.
  static bool diffDevice(const entity::DeviceSchema& saved, const entity::DeviceSchema& fresh);
};

}  // namespace bll
