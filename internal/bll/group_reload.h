// GroupReload: the reload of one instance group, on the reload road: read its instances and
// tables, register its scheduled reload, then send every instance its configuration document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/model/entity/driver_instance.h"

namespace base {
class Executor;
}  // namespace base

namespace bll {

class AutoReloads;
class DriverInstanceBase;
class DriverLink;
class GroupConfigs;

class GroupReload {
 public:
  // Reads and the hand-over of the outcome run on `reload_road`; `link` holds the error lists a
  // failed start from a driver's start stream is recorded in.
  GroupReload(std::shared_ptr<DriverInstanceBase> instances, GroupConfigs& configs,
              AutoReloads& auto_reloads, DriverLink& link, base::Executor& reload_road);

  // Reloads one instance group: reads its instances and tables, registers its scheduled reload,
  // divides the tables among the connected instances and sends each its configuration document.
  // `loc` "grpc" (a driver's start stream) also records a failure for every connected service of
  // the group's driver type. The starts go out together and hold no thread while drivers answer;
  // the first failed start cancels the others. `done` runs once, on the reload road, or at once
  // with 503 / 100030005 when the road's queue is full.
  void ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                   std::string group_id, Done<void> done);
  // The same, waiting for the outcome (tests and tools).
  errors::Status Reload(const base::Context& ctx, const std::string& loc,
                        const std::string& project_id, const std::string& group_id);

 private:
  // The reload steps after the group's instances were read.
  void ReloadGroup(const base::Context& ctx, const std::string& loc, const std::string& project_id,
                   const std::string& group_id,
                   const std::vector<entity::DriverInstanceSchema>& instances, Done<void> done);
  // Appends a `Start` error with `text` to every connected service of the driver type.
  void RecordStartError(const std::string& driver_type, const std::string& text);

  std::shared_ptr<DriverInstanceBase> instances_;
  GroupConfigs& configs_;
  AutoReloads& auto_reloads_;
  DriverLink& link_;
  base::Executor& reload_road_;
};

}  // namespace bll
