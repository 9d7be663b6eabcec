// DriverCatalogue: the driver catalogue and installation (signed requests to the operation
// backend), and the driver-facing queries offered next to them: the connected drivers of a
// project, a driver's configuration schema and a debug exchange with a group's running instance.
//
// Backend outcomes map to codes the same way for every request here: signing 130010045,
// transport (unreachable, timeout) 130010048, an answer that does not decode 130010046, the
// backend's own error 130010047 with its `error.message` as the message. Nothing is retried.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/backend.h"
#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/bll/page.h"
#include "internal/model/entity/documents.h"

namespace base {
class Executor;
}  // namespace base

namespace bll {

class DriverInstanceBase;
class DriverLink;

class DriverCatalogue {
 public:
  // `backend` signs and addresses the catalogue requests; `instances` finds a group's running
  // instance for debug exchanges, whose lookup runs on `command_road`.
  DriverCatalogue(apiclient::BackendSettings backend,
                  std::shared_ptr<DriverInstanceBase> instances, DriverLink& link,
                  base::Executor& command_road);

  // The operation backend's driver catalogue for the project, with its length.
  errors::Result<Page<entity::DriverInfo>> Query(const base::Context& ctx,
                                                 const std::string& project_id);
  errors::Result<entity::InstallInfo> GetInstallInfo(const base::Context& ctx,
                                                     const std::string& id);
  // Starts an installation; the new installation's id.
  errors::Result<std::string> Install(const base::Context& ctx, entity::DriverInstallParam param);
  // The connected drivers of the project, one entry per connected service.
  std::vector<entity::Driver> FindDrivers(const std::string& project_id);
  // A connected driver's configuration schema text.
  errors::Result<std::string> Schema(const base::Context& ctx, const std::string& project_id,
                                     const std::string& driver_id);
  // A debug exchange with the group's running "one" or "cluster" instance.
  errors::Result<nlohmann::json> Debug(const base::Context& ctx, const std::string& project_id,
                                       const std::string& group_id, std::string data);
  // The same two without a waiting thread: `done` runs once, on the command road.
  void SchemaAsync(const base::Context& ctx, const std::string& project_id,
                   const std::string& driver_id, Done<std::string> done);
  void DebugAsync(const base::Context& ctx, const std::string& project_id,
                  const std::string& group_id, std::string data, Done<nlohmann::json> done);

 private:
  // The running instance of the group that debug exchanges go to.
  errors::Result<std::string> DebugTarget(const base::Context& ctx, const std::string& project_id,
                                          const std::string& group_id);

  apiclient::BackendSettings backend_;
  std::shared_ptr<DriverInstanceBase> instances_;
  DriverLink& link_;
  base::Executor& command_road_;
};

}  // namespace bll
