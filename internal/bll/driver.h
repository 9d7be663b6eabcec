// Driver: the central driver-operations object. It owns the registry of connected driver services
// and the per-service error lists, and sends requests to drivers over their streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/backend.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/bll/page.h"
#include "internal/model/driver_error.h"
#include "internal/model/driver_service.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instance.h"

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
class AutoReloadRunning;
class RecordSlots;

// What the driver operations use besides the registry: the instance rules (group queries), the
// instruct business objects, the platform client (a group's tables), the data-acquisition client
// (flow triggers), the shared cron scheduler (scheduled reloads), the operation backend
// (catalogue, installation) and the roads the operations run on.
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

// Who asks for a command, a tag write or a batch run.
struct Caller {
  std::string RequestType;  // "service" for platform services, else the HTTP Request-Type header
  std::string RemoteAddr;   // the client's IP address ("" for platform services)
  std::string ProjectID;
  std::string UserID;  // the subject of the caller's token
};

// The outcome of an asynchronous operation, handed over once.
template <typename T>
using Done = std::function<void(errors::Result<T>)>;

// Starts an asynchronous operation and waits for its outcome. Every operation ends its own wait,
// so this wait ends too.
template <typename T>
errors::Result<T> Await(const std::function<void(Done<T>)>& start) {
  auto promise = std::make_shared<std::promise<errors::Result<T>>>();
  auto future = promise->get_future();
  start([promise](errors::Result<T> r) { promise->set_value(std::move(r)); });
  return future.get();
}

class Driver {
 public:
  explicit Driver(DriverSettings settings = {}, DriverDeps deps = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The settings in force, defaults applied.
  const DriverSettings& Settings() const { return settings_; }
  // The registry of connected driver services.
  model::DriverService& Service() { return service_; }
  // Errors collected for each service until its next health check.
  model::DriverError& Error() { return error_; }

  // Remote calls: each sends one request on the matching stream of the target service and waits
  // for the answer with the same request id. Failures of the last five carry the codes
  // 130010012 (not connected), 130010026 (stream not open), 130010027 (send failed or the
  // stream ended before answering), 130010028 (no answer in time), 130010029 (answer not
  // decodable) and 130010030 (the driver's own error text).

  // Asks any connected driver of type `driver_id` in the project for its configuration schema,
  // which must be a JSON string. Errors are plain texts (only "not connected" has a code).
  errors::Result<std::string> GrpcSchema(const base::Context& ctx, const std::string& project_id,
                                         const std::string& driver_id);
  // Hands the instance configuration document to the driver service `service_id`; the
  // asynchronous form hands the outcome to `done` on the thread that ended the wait (the stream
  // reader, the deadline thread, a canceller, or the caller's when nothing was sent): it must
  // not block.
  void GrpcStartAsync(const base::Context& ctx, const std::string& service_id, std::string config,
                      Done<void> done);
  errors::Status GrpcStart(const base::Context& ctx, const std::string& service_id,
                           std::string config);
  // One command for one record; the answer's `result`.
  errors::Result<nlohmann::json> GrpcRun(const base::Context& ctx, const std::string& service_id,
                                         const std::string& table_id, const std::string& id,
                                         const std::string& serial_no, std::string command);
  // One tag write for one record, on the write-tag stream.
  errors::Result<nlohmann::json> GrpcWriteTag(const base::Context& ctx,
                                              const std::string& service_id,
                                              const std::string& table_id, const std::string& id,
                                              const std::string& serial_no, std::string command);
  // One command for many records of one table.
  errors::Result<nlohmann::json> GrpcBatchRun(const base::Context& ctx,
                                              const std::string& service_id,
                                              const std::string& table_id,
                                              const std::vector<std::string>& ids,
                                              const std::string& serial_no, std::string command);
  // An opaque debug payload; the answer's `result`.
  errors::Result<nlohmann::json> GrpcDebug(const base::Context& ctx,
                                           const std::string& service_id, std::string data);

  // The same calls without a waiting thread: each returns once its request is sent (or has
  // failed) and hands the outcome to `done` on the workers (DriverDeps::Workers) when the answer
  // arrives, the wait's bound passes, the context is cancelled or the stream ends. `done` runs
  // exactly once, never on the calling thread.
  void GrpcSchemaAsync(const base::Context& ctx, const std::string& project_id,
                       const std::string& driver_id, Done<std::string> done);
  void GrpcRunAsync(const base::Context& ctx, const std::string& service_id,
                    const std::string& table_id, const std::string& id,
                    const std::string& serial_no, std::string command,
                    Done<nlohmann::json> done);
  void GrpcWriteTagAsync(const base::Context& ctx, const std::string& service_id,
                         const std::string& table_id, const std::string& id,
                         const std::string& serial_no, std::string command,
                         Done<nlohmann::json> done);
  void GrpcBatchRunAsync(const base::Context& ctx, const std::string& service_id,
                         const std::string& table_id, const std::vector<std::string>& ids,
                         const std::string& serial_no, std::string command,
                         Done<nlohmann::json> done);
  void GrpcDebugAsync(const base::Context& ctx, const std::string& service_id, std::string data,
                      Done<nlohmann::json> done);

  // Runs `fn` on the workers.
  void Post(std::function<void()> fn);
  // The roads of reloads and batch records (the command road when none was given).
  base::Executor& Reloads() const;
  base::Executor& Batches() const;

  // Ends the Driver's own threads (the deadline thread, the batch-log expiry timers): waits
  // still open end as expired. Called once nothing sends requests any more.
  void Stop();

  // --- Commands (driver_command.cpp), tag writes (driver_tag.cpp), batch runs
  // (driver_batch.cpp). The asynchronous forms run their first steps (platform reads, record
  // writes, the parameter script) on their road (commands and tag writes on the command road,
  // batch runs on the batch road), hold no thread while the driver works, and hand the outcome
  // to `done` on the command road after the exit actions; the plain forms wait. A road whose
  // queue is full refuses at once: `done` gets 503 / 100030005 on the calling thread.

  // Runs the command on its record, retrying up to `cmd.retry` more times; the driver's answer.
  void RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                Done<nlohmann::json> done);
  errors::Result<nlohmann::json> Run(const base::Context& ctx, const Caller& caller,
                                     const entity::Command& cmd);
  // Writes one tag of one record (no retry, no script); the driver's answer.
  void WriteTagAsync(const base::Context& ctx, Caller caller, entity::WriteTag tag,
                     Done<nlohmann::json> done);
  errors::Result<nlohmann::json> WriteTag(const base::Context& ctx, const Caller& caller,
                                          const entity::WriteTag& tag);
  // Runs a command over many records of a table; the batch id, whose log GetBatchRunLog reads.
  // More than BatchMaxRecords records: refused with 400 / 130010051.
  void BatchRunAsync(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                     Done<std::string> done);
  errors::Result<std::string> BatchRun(const base::Context& ctx, const Caller& caller,
                                       const entity::BatchRunConfig& config);
  // A copy of the batch's log (record id or "batchRun" to outcome text); empty when unknown.
  std::map<std::string, std::string> GetBatchRunLog(const base::Context& ctx,
                                                    const std::string& id);

  // --- Starts and reloads (driver_reload.cpp).

  // Reloads one instance group: reads its instances and tables, registers its scheduled reload,
  // divides the tables among the connected instances and sends each its configuration document.
  // `loc` "grpc" (a driver's start stream) also records a failure for every connected service of
  // the group's driver type. The reads run on the reload road; the starts go out together and
  // hold no thread while drivers answer; the first failed start cancels the others. `done` runs
  // once, on the reload road, or at once with 503 / 100030005 when the road's queue is full.
  void ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                   std::string group_id, Done<void> done);
  // The same, waiting for the outcome (tests and tools).
  errors::Status Reload(const base::Context& ctx, const std::string& loc,
                        const std::string& project_id, const std::string& group_id);
  // The group's tables for the driver type, disabled and switched-off records left out.
  errors::Result<std::vector<entity::TableSchema>> query(const base::Context& ctx,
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
  errors::Status reload(const base::Context& ctx, const std::string& project_id,
                        const std::vector<entity::DriverInstanceSchema>& instances,
                        const nlohmann::json& device,
                        const std::vector<entity::TableSchema>& tables);
  // The service id (instance id) that serves a table, as the last reload recorded it.
  std::optional<std::string> ServiceOfTable(const std::string& project_id,
                                            const std::string& table_id) const;

  // --- Scheduled reloads (driver_auto_reload.cpp).

  // (Re)registers the group's scheduled reload from its "one" or "cluster" instance.
  errors::Status autoReload(const std::string& project_id, const std::string& group_id,
                            const std::vector<entity::DriverInstanceSchema>& instances,
                            const std::vector<entity::TableSchema>& tables);

  // --- Catalogue, installation, connected drivers, schema and debug (driver_install.cpp).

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
  // The same two without a waiting thread (see GrpcRunAsync).
  void SchemaAsync(const base::Context& ctx, const std::string& project_id,
                   const std::string& driver_id, Done<std::string> done);
  void DebugAsync(const base::Context& ctx, const std::string& project_id,
                  const std::string& group_id, std::string data, Done<nlohmann::json> done);

  const DriverDeps& Deps() const { return deps_; }

 private:
  // The running instance of the group that debug exchanges go to.
  errors::Result<std::string> DebugTarget(const base::Context& ctx, const std::string& project_id,
                                          const std::string& group_id);
  // The context a wait uses: the caller's, bounded by AnswerWait when it has no deadline.
  base::Context Bounded(const base::Context& ctx) const;

  // The deadlines of the remote calls (one thread that only ends waits), and the workers used
  // when DriverDeps::Workers is absent. Declared before everything a wait touches, so destroyed
  // after it.
  std::unique_ptr<base::Deadlines> waits_;
  std::shared_ptr<base::Executor> own_workers_;
  base::Executor& Workers() const;

  DriverSettings settings_;
  DriverDeps deps_;
  model::DriverService service_;
  model::DriverError error_;

  // srvIdConfig: "<project>_<table>" to the service id serving that table; only added to or
  // overwritten.
  mutable std::shared_mutex srv_id_mu_;
  std::unordered_map<std::string, std::string> srv_id_config_;

  // AutoReloadConfig: each group's scheduled reload, by group id. auto_reload_mu_ guards the map
  // only (a find-or-store); each entry's own lock serialises its group's registration.
  std::mutex auto_reload_mu_;
  std::map<std::string, std::shared_ptr<AutoReloadRunning>> auto_reload_config_;

  // Sending of a reload's documents (driver_reload.cpp).
  std::vector<entity::DriverInstanceConfig> Assign(
      const std::string& project_id, const std::vector<entity::DriverInstanceSchema>& instances,
      const nlohmann::json& device, const std::vector<entity::TableSchema>& tables,
      const model::DriverService::ServiceMapType& connected);
  void SendAll(const base::Context& ctx, std::vector<entity::DriverInstanceConfig> docs,
               Done<void> done);
  // The reload steps after the group's instances were read, on the reload road.
  void ReloadGroup(const base::Context& ctx, const std::string& loc, const std::string& project_id,
                   const std::string& group_id,
                   const std::vector<entity::DriverInstanceSchema>& instances, Done<void> done);
  void RecordServed(const std::string& project_id, const std::vector<entity::TableSchema>& tables,
                    size_t begin, size_t end, const std::string& service_id);
  // Appends a `Start` error with `text` to every connected service of the driver type.
  void RecordStartError(const std::string& driver_type, const std::string& text);

  // batchRunLog: each batch's log by batch id (driver_batch.cpp). batch_mu_ guards the map; each
  // batch's own lock guards its entries.
  struct BatchLog {
    std::mutex mu;
    std::map<std::string, std::string> entries;
  };
  mutable std::mutex batch_mu_;
  std::unordered_map<std::string, std::shared_ptr<BatchLog>> batch_run_log_;
  // BatchRunAsync's steps on the batch road: checks, record selection, the batch's start.
  void StartBatch(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                  Done<std::string> done);
  // Stores one outcome in a batch's log, making the log anew when its removal already ran.
  void StoreBatchLog(const std::string& batch_id, const std::string& key, std::string text);
  // The timers that remove each batch's log an hour after BatchRun answered; made by the first
  // batch (under batch_mu_). Declared after the map, so destroyed before it: pending removals
  // are dropped and one in progress is waited for.
  std::unique_ptr<base::Executor> batch_expiry_;
  // Records of all batches that are out to drivers at once (BatchInFlightTotal).
  std::shared_ptr<RecordSlots> batch_slots_;

  friend class AutoReloadRunning;
  std::shared_ptr<AutoReloadGate::State> AutoReloadGateState() const {
    return auto_reload_gate_->state();
  }
  // Last member, so destroyed first: scheduled runs in progress finish before anything else of
  // the Driver goes, and later runs no longer reach it.
  std::unique_ptr<AutoReloadGate> auto_reload_gate_ = std::make_unique<AutoReloadGate>();
};

}  // namespace bll
