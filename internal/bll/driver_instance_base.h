// DriverInstanceBase: the rules over the driver-instance store: validation on create, name
// uniqueness on change, the platform user on Get, the running state from the operation backend on
// Query, the removal of the instance's service at the backend on Delete, and the group queries
// that driver start and reload rely on.
//
// Error codes besides the store's (see internal/model/driver_instance.h): 130030008 (field
// `driverType`), 130030009 (field `runMode`), 130030010 (field `distributed`), 130030018 (a field
// that does not convert), 130030020 (user not fetched), 130030021 to 130030023 (running states:
// signing, undecodable backend error, backend error), 130030024 to 130030026 (service removal:
// the same three), 130030027 (no instance in the group), 100030002 (Delete of a missing id).
//
// No state of its own besides the shared handles; safe to call from any thread. Backend requests
// block for at most the backend client's timeout (60 s), whatever the caller's context says.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/backend.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/page.h"
#include "internal/model/driver_instance.h"
#include "internal/model/entity/driver_instance.h"
#include "service/store/query_option.h"

namespace bll {

struct DriverInstanceSettings {
  // Where the operation backend is and how its requests are signed (`Operation` section).
  apiclient::BackendSettings Backend;
  // Bound of QueryDisabledInstance, which runs detached from its caller's context.
  std::chrono::milliseconds DetachedQueryTimeout{std::chrono::seconds(60)};
};

// The name under which the operation backend runs an instance's service, by the backend's run
// environment: "docker" and "k3s": "<project>-<id>-<driverType>"; "windows": "<id>-<driverType>";
// any other: the instance name.
std::string ServiceName(std::string_view run_env, const std::string& project,
                        const entity::DriverInstanceSchema& instance);

class DriverInstanceBase {
 public:
  // store: the driver-instance store; client: the platform API client (the user of Get);
  // settings: the operation backend and the bound of detached queries.
  DriverInstanceBase(std::shared_ptr<model::DriverInstance> store,
                     std::shared_ptr<apiclient::Client> client, DriverInstanceSettings settings);

  // Validates and stores a new instance created by `user_id`; a missing `id` or `groupId` is
  // generated and left in `form`.
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        const std::string& user_id, entity::DriverInstanceSchema* form);
  // Writes the form's present fields (`disable` and `isDriverTemplate` always) to instance `id`.
  errors::Status Update(const base::Context& ctx, const std::string& project, const std::string& id,
                        entity::DriverInstanceSchema form);
  // Writes every column to instance `id`, creating it when missing.
  errors::Status Replace(const base::Context& ctx, const std::string& project,
                         const std::string& id, entity::DriverInstanceSchema form);
  // The instance with its whole platform user; an unknown id yields an empty form.
  errors::Result<entity::DriverInstanceSchema> Get(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id);
  // The store's query; a projection key `state` with the number 1 fills every instance's
  // `state` from the backend's service list ("none" for a service the backend does not list).
  errors::Result<Page<entity::DriverInstanceSchema>> Query(const base::Context& ctx,
                                                           const std::string& project,
                                                           store::QueryOption q);
  // Deletes the instance, then asks the backend to remove its service. The row stays deleted
  // when the backend fails.
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);

  // The group's instances (any run mode); none is 130030027.
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(
      const base::Context& ctx, const std::string& project, const std::string& group_id);
  // The group's instances whose run mode is not "node" (`runMode` not returned); none is
  // 130030027.
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const base::Context& ctx, const std::string& project, const std::string& group_id);
  // Ids of the group's disabled instances, in the store's order; none is no error. Runs detached
  // from `ctx` (bounded by DetachedQueryTimeout) so that it completes even when its caller ends.
  errors::Result<std::vector<std::string>> QueryDisabledInstance(const base::Context& ctx,
                                                                 const std::string& project,
                                                                 const std::string& group_id);

 private:
  // Fills `state` of every instance from the backend's service list.
  errors::Status FillStates(const base::Context& ctx, const std::string& project,
                            std::vector<entity::DriverInstanceSchema>* items);
  errors::Status RemoveService(const std::string& name);

  std::shared_ptr<model::DriverInstance> store_;
  std::shared_ptr<apiclient::Client> client_;
  DriverInstanceSettings settings_;
};

}  // namespace bll
