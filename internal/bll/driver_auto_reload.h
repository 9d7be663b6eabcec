// AutoReloadRunning: one group's scheduled reload entry, and the change tests its job uses to
// decide whether the group's device configuration or tables changed since it last looked. Also
// the group helpers that starts and scheduled reloads share. The registration is AutoReloads'.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instance.h"
#include "service/cron/cron.h"

namespace bll {

// The group's "one" or "cluster" instance: the last such in list order; null when none.
const entity::DriverInstanceSchema* GroupHead(
    const std::vector<entity::DriverInstanceSchema>& instances);
// The group device configuration: the `device` of GroupHead, null when there is none.
nlohmann::json GroupDevice(const std::vector<entity::DriverInstanceSchema>& instances);

class AutoReloadRunning {
 public:
  // Serialises re-registration of the group's job.
  std::mutex lock;
  // The group's current job; 0 when none is registered. Guarded by `lock`.
  cron::EntryID EntryID = 0;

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
