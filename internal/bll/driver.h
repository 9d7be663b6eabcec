// Driver: the driver operations as one object for the handlers, the gRPC provider and the
// injector. It builds the roles that do the work, each given only what it uses, and forwards to
// them: the driver link (registry, error lists, calls), table routing, group configs and reloads,
// scheduled reloads, commands with their attempts, tag writes, batch runs and the catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/backend.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/auto_reloads.h"
#include "internal/bll/await.h"
#include "internal/bll/batch_runs.h"
#include "internal/bll/caller.h"
#include "internal/bll/command_attempts.h"
#include "internal/bll/commands.h"
#include "internal/bll/driver_catalogue.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/group_configs.h"
#include "internal/bll/group_reload.h"
#include "internal/bll/page.h"
#include "internal/bll/table_routing.h"
#include "internal/bll/tag_writes.h"
#include "internal/model/driver_error.h"
#include "internal/model/driver_service.h"
#include "internal/model/entity/documents.h"

namespace apiclient {
class Client;
class DataAquisitionClient;
}  // namespace apiclient
namespace cron {
class CustomCron;
}
namespace redisdb {
class RedisDB;
}
namespace script {
class Runner;
}
namespace base {
class Deadlines;
class Executor;
}  // namespace base

namespace bll {

class DriverInstanceBase;
class DriverInstruct;
class DriverInstructLog;

// What the driver operations use besides the registry: the instance rules (group queries), the
// instruct business objects, the platform client (a group's tables), the data-acquisition client
// (flow triggers), the shared cron scheduler (scheduled reloads), the operation backend
// (catalogue, installation) and the roads the operations run on. The Driver hands each role
// the part it uses.
struct DriverDeps {
  std::shared_ptr<DriverInstanceBase> InstanceBase;
  std::shared_ptr<DriverInstruct> InstructBll;
  std::shared_ptr<DriverInstructLog> InstructLogBll;
  std::shared_ptr<apiclient::Client> API;
  std::shared_ptr<apiclient::DataAquisitionClient> CacheCli;
  std::shared_ptr<cron::CustomCron> Cron;
  apiclient::BackendSettings Backend;
  // Command flow triggers read the project's flows through Redis.
  std::shared_ptr<redisdb::RedisDB> Redis;
  // Runs the parameter scripts of command definitions.
  std::shared_ptr<script::Runner> Scripts;
  // The command road: where an operation goes on once its driver has answered (log writes,
  // platform calls, the next attempt): work that may block. Absent: a small pool of the
  // Driver's own.
  std::shared_ptr<base::Executor> Workers;
  // The reload road: the store and platform reads of group reloads. Absent: the command road.
  std::shared_ptr<base::Executor> Reloads;
  // The batch road: the records of batch runs. Absent: the command road.
  std::shared_ptr<base::Executor> Batches;
};

struct DriverSettings {
  // How long a request to a driver may wait for its answer when the caller's context has no
  // deadline (instance starts after a driver connects, for example). A caller's own deadline
  // always wins, and every wait also ends when the stream it went out on ends. The service sets
  // it from its `Timeout` setting (60 s unless configured).
  std::chrono::milliseconds AnswerWait{std::chrono::seconds(60)};
  // Bytes of requests that may wait to be written on one driver stream (a driver that stops
  // reading holds them); a request over the bound fails at once with code 130010027. A request
  // on its own always fits an empty queue. 0 or less: the default.
  int64_t StreamQueueBytes = kDefaultStreamQueueBytes;
  // The largest request a driver stream sends (the gRPC server's send limit); a larger one fails
  // at once with code 130010027 and the stream stays. 0 or less: the default.
  int64_t MaxMessageBytes = kDefaultMaxMessageBytes;
  // Driver services the registry holds at once; a stream of one more service is refused with
  // RESOURCE_EXHAUSTED, while streams of registered services still register. 0 or less: the
  // default.
  int64_t MaxServices = static_cast<int64_t>(model::kDefaultMaxServices);
  // No platform log entry for commands of request type "service".
  bool CloseLogWithService = false;
  // No instruct records, relations or instruct-log lines for commands and tag writes.
  bool CloseDriverInstruct = false;
  // Retries of one command (its `retry`); a larger value is clamped with a warning.
  int64_t MaxRetry = 100;
  // Records of one batch run; a larger batch is refused with 130010051.
  int64_t BatchMaxRecords = 100000;
  // Records of one batch, and of all batches together, that are out to drivers at once.
  int64_t BatchInFlight = 32;
  int64_t BatchInFlightTotal = 256;

  static constexpr int64_t kDefaultStreamQueueBytes = int64_t{32} << 20;
  static constexpr int64_t kDefaultMaxMessageBytes = int64_t{16} << 20;
};

class Driver {
 public:
  explicit Driver(DriverSettings settings = {}, DriverDeps deps = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The settings in force, defaults applied.
  const DriverSettings& Settings() const { return settings_; }
  // The registry of connected services, their error lists and the calls to them.
  DriverLink& Link() { return link_; }
  model::DriverService& Service() { return link_.Service(); }
  model::DriverError& Error() { return link_.Error(); }

  // Ends the Driver's own threads (the deadline thread, the batch-log expiry timers): waits
  // still open end as expired. Called once nothing sends requests any more.
  void Stop();

  // --- Commands, tag writes and batch runs (Commands, TagWrites, BatchRuns). The asynchronous
  // forms run their first steps (platform reads, record writes, the parameter script) on their
  // road (commands and tag writes on the command road, batch runs on the batch road), hold no
  // thread while the driver works, and hand the outcome to `done` on the command road after the
  // exit actions; the plain forms wait. A road whose queue is full refuses at once: `done` gets
  // 503 / 100030005 on the calling thread.
  void RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                Done<nlohmann::json> done);
  errors::Result<nlohmann::json> Run(const base::Context& ctx, const Caller& caller,
                                     const entity::Command& cmd);
  void WriteTagAsync(const base::Context& ctx, Caller caller, entity::WriteTag tag,
                     Done<nlohmann::json> done);
  errors::Result<nlohmann::json> WriteTag(const base::Context& ctx, const Caller& caller,
                                          const entity::WriteTag& tag);
  void BatchRunAsync(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                     Done<std::string> done);
  errors::Result<std::string> BatchRun(const base::Context& ctx, const Caller& caller,
                                       const entity::BatchRunConfig& config);
  std::map<std::string, std::string> GetBatchRunLog(const base::Context& ctx,
                                                    const std::string& id);

  // --- Starts and reloads (GroupReload), and who serves a table (TableRouting).
  void ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                   std::string group_id, Done<void> done);
  errors::Status Reload(const base::Context& ctx, const std::string& loc,
                        const std::string& project_id, const std::string& group_id);
  std::optional<std::string> ServiceOfTable(const std::string& project_id,
                                            const std::string& table_id) const;

  // --- Catalogue, installation, connected drivers, schema and debug (DriverCatalogue).
  errors::Result<Page<entity::DriverInfo>> Query(const base::Context& ctx,
                                                 const std::string& project_id);
  errors::Result<entity::InstallInfo> GetInstallInfo(const base::Context& ctx,
                                                     const std::string& id);
  errors::Result<std::string> Install(const base::Context& ctx, entity::DriverInstallParam param);
  std::vector<entity::Driver> FindDrivers(const std::string& project_id);
  errors::Result<std::string> Schema(const base::Context& ctx, const std::string& project_id,
                                     const std::string& driver_id);
  errors::Result<nlohmann::json> Debug(const base::Context& ctx, const std::string& project_id,
                                       const std::string& group_id, std::string data);
  void SchemaAsync(const base::Context& ctx, const std::string& project_id,
                   const std::string& driver_id, Done<std::string> done);
  void DebugAsync(const base::Context& ctx, const std::string& project_id,
                  const std::string& group_id, std::string data, Done<nlohmann::json> done);

 private:
  // The deadlines of the remote calls (one thread that only ends waits), and the workers used
  // when DriverDeps::Workers is absent. Declared before everything a wait touches, so destroyed
  // after it.
  std::unique_ptr<base::Deadlines> waits_;
  std::shared_ptr<base::Executor> own_workers_;
  DriverSettings settings_;
  // The roads: commands (DriverDeps::Workers or the own pool), reloads and batches (the command
  // road when none was given).
  std::shared_ptr<base::Executor> command_road_;
  std::shared_ptr<base::Executor> reload_road_;
  std::shared_ptr<base::Executor> batch_road_;

  // The roles, each after those it uses, so destroyed before them.
  DriverLink link_;
  TableRouting routing_;
  GroupConfigs configs_;
  AutoReloads auto_reloads_;
  GroupReload reload_;
  CommandAttempts attempts_;
  Commands commands_;
  TagWrites tag_writes_;
  BatchRuns batch_runs_;
  DriverCatalogue catalogue_;

  // Last member, so destroyed first: scheduled runs in progress finish before anything else of
  // the Driver goes, and later runs no longer reach it.
  AutoReloadGate auto_reload_gate_;
};

}  // namespace bll
