// GroupConfigs: a group's tables as the platform holds them, and the sending of every instance's
// configuration document: the tables are divided among the connected instances by the group's
// distribution rule, the table routing records who serves what, and all starts go out at once
// without a thread waiting for the drivers. Starts and scheduled reloads both end here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/model/driver_service.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instance.h"

namespace apiclient {
class Client;
}
namespace base {
class Executor;
}  // namespace base

namespace bll {

class DriverLink;
class TableRouting;

class GroupConfigs {
 public:
  // `api` reads the group's tables (absent: reads fail); the last start of a sending hands the
  // outcome to `reload_road`.
  GroupConfigs(std::shared_ptr<apiclient::Client> api, DriverLink& link, TableRouting& routing,
               base::Executor& reload_road);

  bool HasPlatform() const { return api_ != nullptr; }

  // The group's tables for the driver type, disabled and switched-off records left out.
  errors::Result<std::vector<entity::TableSchema>> GroupTables(const base::Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& driver_type,
                                                               const std::string& group_id);
  // Divides `tables` among the connected instances by the group's distribution rule and sends
  // every document; `device` is the group device configuration (null when none). `done` runs
  // once, on the reload road when documents went out, else on the calling thread.
  void SendConfigsAsync(const base::Context& ctx, const std::string& project_id,
                        const std::vector<entity::DriverInstanceSchema>& instances,
                        const nlohmann::json& device,
                        const std::vector<entity::TableSchema>& tables, Done<void> done);
  // The same, waiting for the outcome.
  errors::Status SendConfigs(const base::Context& ctx, const std::string& project_id,
                             const std::vector<entity::DriverInstanceSchema>& instances,
                             const nlohmann::json& device,
                             const std::vector<entity::TableSchema>& tables);

 private:
  // Every connected instance's document; records the served tables.
  std::vector<entity::DriverInstanceConfig> Assign(
      const std::string& project_id, const std::vector<entity::DriverInstanceSchema>& instances,
      const nlohmann::json& device, const std::vector<entity::TableSchema>& tables,
      const model::DriverService::ServiceMapType& connected);
  // Sends the documents at once; the first failed start cancels the others.
  void SendAll(const base::Context& ctx, std::vector<entity::DriverInstanceConfig> docs,
               Done<void> done);

  std::shared_ptr<apiclient::Client> api_;
  DriverLink& link_;
  TableRouting& routing_;
  base::Executor& reload_road_;
};

}  // namespace bll
