// BatchRuns: one command over many records of a table. "all" sends it once, in one batch message,
// to the instance serving the table; "sync" runs it record after record and "async" for many
// records at once (InFlight per batch, InFlightTotal over all batches), both on the batch road
// after BatchRun answered. Outcomes go to the batch's in-memory log, which GetBatchRunLog reads
// until an hour after BatchRun answered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/bll/caller.h"
#include "internal/model/entity/documents.h"

namespace apiclient {
class Client;
}
namespace base {
class Executor;
}  // namespace base

namespace bll {

class CommandAttempts;
class Commands;
class DriverLink;
class RecordSlots;
class TableRouting;
struct Attempt;

struct BatchLimits {
  // Records of one batch run; a larger batch is refused with 130010051.
  int64_t MaxRecords = 100000;
  // Records of one batch, and of all batches together, that are out to drivers at once.
  int64_t InFlight = 32;
  int64_t InFlightTotal = 256;
};

class BatchRuns {
 public:
  // A batch's checks, record selection and its records' first steps run on `batch_road`; the
  // records' answers continue on the command road (through `commands`), and a refusal's outcome
  // is handed over on `command_road`. `api` selects records, reads table schemas and stores the
  // log entry of a refusal.
  BatchRuns(BatchLimits limits, std::shared_ptr<apiclient::Client> api, CommandAttempts& attempts,
            Commands& commands, const TableRouting& routing, DriverLink& link,
            base::Executor& batch_road, base::Executor& command_road);
  ~BatchRuns();
  BatchRuns(const BatchRuns&) = delete;
  BatchRuns& operator=(const BatchRuns&) = delete;

  // Runs a command over many records of a table; the batch id, whose log GetBatchRunLog reads.
  // More than MaxRecords records: refused with 400 / 130010051. `done` runs on the command road,
  // or at once with 503 / 100030005 when the batch road's queue is full.
  void BatchRunAsync(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                     Done<std::string> done);
  errors::Result<std::string> BatchRun(const base::Context& ctx, const Caller& caller,
                                       const entity::BatchRunConfig& config);
  // A copy of the batch's log (record id or "batchRun" to outcome text); empty when unknown.
  std::map<std::string, std::string> GetBatchRunLog(const base::Context& ctx,
                                                    const std::string& id);

  // Ends the log expiry timers; pending removals are dropped.
  void Stop();

 private:
  struct BatchLog {
    std::mutex mu;
    std::map<std::string, std::string> entries;
  };

  // The steps on the batch road: checks, record selection, the batch's start.
  void StartBatch(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                  Done<std::string> done);
  // The listed record ids, or those the query document selects.
  errors::Result<std::vector<std::string>> SelectRecords(const base::Context& ctx,
                                                         const std::string& project,
                                                         const entity::BatchRunConfig& config);
  // "all": up to retry + 1 attempts of the single batch message, `each` seeing every outcome;
  // then `finish`.
  void RunAll(const Caller& caller, const entity::Command& cmd, const std::string& table_id,
              const std::vector<std::string>& ids,
              std::function<void(const errors::Result<nlohmann::json>&)> each,
              Done<nlohmann::json> finish);
  // One attempt of the single batch message; no flow trigger fires.
  void SendBatchOnce(const base::Context& ctx, const Caller& caller, const std::string& table_id,
                     const std::vector<std::string>& ids, const entity::Command& cmd,
                     Done<nlohmann::json> done);
  // Steps of the single batch message up to its encoded definition.
  errors::Result<std::string> PrepareBatch(Attempt& a, const Caller& caller,
                                           const std::string& table_id,
                                           const std::vector<std::string>& ids,
                                           const entity::Command& cmd);
  // Stores the batch-level platform log entry with the error as its message, then hands the
  // error to `done` on the command road.
  void Refuse(const base::Context& ctx, const Caller& caller, const entity::BatchRunConfig& config,
              errors::Error err, Done<std::string> done);
  // Stores one outcome in a batch's log, making the log anew when its removal already ran.
  void StoreBatchLog(const std::string& batch_id, const std::string& key, std::string text);

  BatchLimits limits_;
  std::shared_ptr<apiclient::Client> api_;
  CommandAttempts& attempts_;
  Commands& commands_;
  const TableRouting& routing_;
  DriverLink& link_;
  base::Executor& batch_road_;
  base::Executor& command_road_;

  // batchRunLog: each batch's log by batch id. mu_ guards the map; each batch's own lock guards
  // its entries.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<BatchLog>> logs_;
  // The timers that remove each batch's log an hour after BatchRun answered; made by the first
  // batch (under mu_). Declared after the map, so destroyed before it: pending removals are
  // dropped and one in progress is waited for.
  std::unique_ptr<base::Executor> expiry_;
  // Records of all batches that are out to drivers at once (InFlightTotal).
  std::shared_ptr<RecordSlots> slots_;
};

}  // namespace bll
