// BatchRuns: batch runs and their logs.
//
// No thread waits for a driver: each record is a chain of asynchronous attempts that continues
// on the command road. Waits that have no deadline of their own (the "all" message, background
// records) use a context without deadline, which the remote call bounds by AnswerWait.
#include "internal/bll/batch_runs.h"

#include <chrono>
#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/command_attempts.h"
#include "internal/bll/commands.h"
#include "internal/bll/driver_command_params.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/record_pump.h"
#include "internal/bll/road.h"
#include "internal/bll/table_routing.h"
#include "logger/logger.h"
#include "service/store/query_option.h"
#include "service/util/ids.h"

namespace bll {
namespace {

using Json = nlohmann::json;
using Outcome = errors::Result<Json>;

// Runs one command over many records and keeps the outcome texts per batch. BatchRunAsync posts
// StartBatch to the batch road; it checks the request, selects the record ids and gathers what the
// run needs in a shared RecordRuns. From there either RunAll sends one message through
// SendBatchOnce, or StartRecords feeds a pump that calls Record per id. Both ways retry through
// CommandAttempts::Retry and report through the same store callback, which ends in StoreBatchLog.
// Callbacks capture the BatchRuns pointer, so the object must outlive the work it started.
constexpr auto kBatchLogLife = std::chrono::seconds(3600);
constexpr char kBatchSucceeded[] = "指令执行成功！";
constexpr char kBatchKeyAll[] = "batchRun";

std::string OutcomeText(const Outcome& r) { return r ? kBatchSucceeded : r.error().Text(); }

Json IdObjects(const std::vector<std::string>& ids) {
  // Made an array up front, so an empty id list encodes as [] and not as null. Ids a and b give
  // [{"id":"a"},{"id":"b"}].
  Json out = Json::array();
  for (const auto& id : ids) out.push_back({{"id", id}});
  return out;
}

// The entry stored when the batch is refused; its message becomes the error text.
Json RefusalEntry(const Caller& caller, const entity::BatchRunConfig& config) {
  // The whole config is converted to reuse its own encoding of signatures and authorizers. The
  // copy is not const, so operator[] yields null for a key the conversion left out.
  Json cfg = config;
  return {{"type", "批量发送指令"},
          {"message", "批量发送指令"},
          {"table", {{"id", config.tableId}}},
          {"tableData", {{"ids", config.tableDataIds.value_or(std::vector<std::string>{})}}},
          {"user", {{"id", caller.UserID}}},
          {"remoteAddr", caller.RemoteAddr},
          {"data", {{"name", config.command.name}, {"params", config.command.params}}},
          {"signatures", cfg["signatures"]},
          {"authorizers", cfg["authorizers"]}};
}

// What a batch runs: the command (signatures and authorizers from the batch), the table and
// its records, and where outcomes go. Each record execution works on its own copy.
struct RecordRuns {
  // Both pointers are borrowed from the BatchRuns that fills this struct.
  Commands* commands = nullptr;
  const CommandAttempts* attempts = nullptr;
  Caller caller;
  entity::Command cmd;
  std::string table_id;
  std::vector<std::string> ids;
  // Called after each attempt, on whichever thread delivers the outcome, so it must do its own
  // locking.
  std::function<void(const std::string& id, const Outcome&)> store;

  // Up to retry + 1 attempts for record `i`, each outcome stored; then `done`.
  void Record(size_t i, Done<Json> done) const {
    // The struct is shared by records that may run at once, so table and record id are set on a
    // copy and not on cmd.
    entity::Command own = cmd;
    own.table = table_id;
    own.tableData = ids[i];
    // No deadline: the driver's answer is awaited for AnswerWait at most.
    auto ctx = base::Context::Background();
    // The chain captures copies and not the struct itself, so it does not depend on the struct's
    // lifetime once this method has returned.
    Commands* runner = commands;
    Caller who = caller;
    auto attempt = [runner, ctx, who, own](Done<Json> next) {
      runner->RunOnce(ctx, who, own, std::move(next));
    };
    auto each = [store = store, id = ids[i]](const Outcome& r) { store(id, r); };
    // With retry 2 and a cap that allows it, up to three attempts run. They store under the same
    // record id, so the log ends up with the last attempt's outcome.
    attempts->Retry(ctx, attempts->Attempts(cmd.retry), std::move(attempt), std::move(each),
                    std::move(done));
  }
};

// "sync": the records one after the other, in order; "async": up to `in_flight` of them at
// once. Both are fed to the batch road by a pump, a few at a time.
void StartRecords(std::shared_ptr<const RecordRuns> runs, size_t in_flight,
                  std::shared_ptr<RecordSlots> slots, base::Executor& road) {
  const size_t count = runs->ids.size();
  auto pump = std::make_shared<RecordPump>(
      count, in_flight, std::move(slots), road,
      [runs](size_t i, std::function<void()> finished) {
        // The outcome is dropped here because store has already logged it. The pump learns that a
        // record ended but not how, so a failed record does not hold back the next one, even for
        // "sync".
        runs->Record(i, [finished = std::move(finished)](Outcome) { finished(); });
      });
  pump->Start();
}

}  // namespace

// The one RecordSlots made here is passed to the pump of every batch, which is how InFlightTotal
// spans batches while InFlight is given to each pump.
BatchRuns::BatchRuns(BatchLimits limits, std::shared_ptr<apiclient::Client> api,
                     CommandAttempts& attempts, Commands& commands, const TableRouting& routing,
                     DriverLink& link, base::Executor& batch_road, base::Executor& command_road)
    : limits_(limits),
      api_(std::move(api)),
      attempts_(attempts),
      commands_(commands),
      routing_(routing),
      link_(link),
      batch_road_(batch_road),
      command_road_(command_road),
      slots_(std::make_shared<RecordSlots>(static_cast<size_t>(limits.InFlightTotal))) {}

// Defined here because the header only forward-declares base::Executor, and unique_ptr needs the
// complete type to destroy it.
BatchRuns::~BatchRuns() = default;

void BatchRuns::Stop() {
  std::unique_ptr<base::Executor> expiry;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped after it is released: a removal in progress needs mu_
    // itself, so waiting for it with mu_ held would deadlock.
    expiry = std::move(expiry_);
  }
  if (expiry) expiry->Stop();
}

errors::Result<std::vector<std::string>> BatchRuns::SelectRecords(
    const base::Context& ctx, const std::string& project, const entity::BatchRunConfig& config) {
  // A non-empty id list wins over the query and is used as given, without asking the platform.
  // Duplicates stay: such a record runs twice and both runs share one log key. An empty list falls
  // through to the query.
  if (config.tableDataIds && !config.tableDataIds->empty()) return *config.tableDataIds;
  auto q = store::QueryOption::Parse(config.query);
  if (!q) return errors::Fail(errors::Wrap400(q.error(), errors::kCodeDriverBatchConfig));
  if (!api_) return errors::Fail(errors::Error::New("platform client not configured"));
  Json records;
  auto n = api_->QueryTableDataByTableId(ctx, project, config.tableId, q->ToJSON(), &records);
  if (!n) return errors::Fail(n.error());
  std::vector<std::string> ids;
  if (records.is_array()) {
    for (const auto& r : records) {
      // Records without a string id are skipped, and an answer that is not an array counts as no
      // records; both can lead to the refusal below.
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"]);
    }
  }
  if (ids.empty()) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverBatchNoRecords,
                                               errors::kMsgDriverBatchNoRecords));
  }
  return ids;
}

errors::Result<std::string> BatchRuns::PrepareBatch(Attempt& a, const Caller& caller,
                                                    const std::string& table_id,
                                                    const std::vector<std::string>& ids,
                                                    const entity::Command& cmd) {
  // Must come first: RecordInstruct copies the serial number and start time that this sets.
  a.Begin();
  entity::DriverInstructSchema form;
  form.user = {{"id", caller.UserID}};
  form.table = {{"id", table_id}};
  form.tableData = IdObjects(ids).get<std::vector<Json>>();
  form.command = cmd;
  // Once this has succeeded with instruct storing switched on, any later failure also gets its log
  // line, written when the caller passes the error to FailEarly.
  if (auto st = attempts_.RecordInstruct(a, std::move(form)); !st) return errors::Fail(st.error());
  if (!api_) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverTableSchema));
  }
  Json raw;
  auto got = api_->GetTableSchema(a.ctx, caller.ProjectID, table_id, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverTableSchema));
  auto schema = entity::TableStruct::FromJSON(raw);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeDriverTableSchema));
  // An empty record: only the table's own definitions count.
  auto def = command(*schema, entity::TableDataSchema{}, cmd);
  if (!def) return errors::Fail(def.error());
  // Rewrites the parameters inside def, so it has to run before the definition is encoded.
  if (auto st = attempts_.ApplyParamsScript(a.ctx, &*def); !st) return errors::Fail(st.error());
  logger::WithContext(a.ctx).Debugf("处理后查询到的指令信息为: {}", def->dump());
  return Encode(*def, errors::kCodeDriverCommandEncode);
}

void BatchRuns::SendBatchOnce(const base::Context& ctx, const Caller& caller,
                              const std::string& table_id, const std::vector<std::string>& ids,
                              const entity::Command& cmd, Done<Json> done) {
  // Shared because the answer arrives after this method has returned; the callback made by
  // SendThenFinish keeps it alive until then.
  auto a = std::make_shared<Attempt>();
  a->kind = Attempt::Kind::kBatch;
  a->ctx = ctx;
  a->request_type = caller.RequestType;
  a->project = caller.ProjectID;
  // The message is a placeholder that Finish replaces with the outcome.
  a->entry = {{"type", "发送指令"},
              {"message", "发送指令"},
              {"table", {{"id", table_id}}},
              {"tableDatas", IdObjects(ids)},
              {"user", {{"id", caller.UserID}}},
              {"remoteAddr", caller.RemoteAddr},
              {"data", {{"name", cmd.name}, {"params", cmd.params}}}};
  auto bytes = PrepareBatch(*a, caller, table_id, ids, cmd);
  // Leaves through FailEarly and not through done directly, so a failed preparation is logged like
  // a failed send.
  if (!bytes) return attempts_.FailEarly(*a, bytes.error(), std::move(done));
  // Looked up anew for each attempt, so a retry uses the routing as it stands at that moment.
  auto service = routing_.ServingService(a->project, table_id);
  if (!service) return attempts_.FailEarly(*a, service.error(), std::move(done));
  attempts_.SendThenFinish(
      a,
      [&](Done<Json> answered) {
        link_.Call<model::StreamKind::kBatchRun>(
            ctx, *service, BatchRunMessage(table_id, ids, a->serial_no, std::move(*bytes)),
            std::move(answered));
      },
      std::move(done));
}

void BatchRuns::RunAll(const Caller& caller, const entity::Command& cmd,
                       const std::string& table_id, const std::vector<std::string>& ids,
                       std::function<void(const Outcome&)> each, Done<Json> finish) {
  // No deadline from here on: the batch message's answer is awaited for AnswerWait at most.
  auto bg = base::Context::Background();
  // Captures by value, since retries run long after this call has returned.
  auto attempt = [this, bg, caller, table_id, ids, cmd](Done<Json> next) {
    SendBatchOnce(bg, caller, table_id, ids, cmd, std::move(next));
  };
  attempts_.Retry(bg, attempts_.Attempts(cmd.retry), std::move(attempt), std::move(each),
                  std::move(finish));
}

void BatchRuns::Refuse(const base::Context& ctx, const Caller& caller,
                       const entity::BatchRunConfig& config, errors::Error err,
                       Done<std::string> done) {
  Json entry = RefusalEntry(caller, config);
  entry["message"] = err.Text();
  // A failed log write is only warned about; the caller still receives the original refusal and
  // not the storage error.
  auto st = api_ ? api_->CreateLog(ctx, caller.ProjectID, entry)
                 : errors::Status(
                       errors::Fail(errors::Error::New("platform client not configured")));
  if (!st) logger::WithContext(ctx).Warnf("保存日志数据错误:{}", st.error().Text());
  command_road_.Post([err = std::move(err), done = std::move(done)] { done(errors::Fail(err)); });
}

void BatchRuns::StoreBatchLog(const std::string& batch_id, const std::string& key,
                              std::string text) {
  std::shared_ptr<BatchLog> log;
  {
    // The two locks are taken in turn and not nested, so a slow writer of one batch does not block
    // the map. The shared pointer keeps the log valid if its removal runs in between.
    std::lock_guard lock(mu_);
    auto& slot = logs_[batch_id];
    if (!slot) slot = std::make_shared<BatchLog>();
    log = slot;
  }
  std::lock_guard lock(log->mu);
  log->entries[key] = std::move(text);
}

void BatchRuns::BatchRunAsync(const base::Context& ctx, Caller caller,
                              entity::BatchRunConfig config, Done<std::string> done) {
  // done is copied into the task and not moved, because it is still needed below when the queue
  // refuses the task.
  bool queued = batch_road_.TryPost([this, ctx, caller, config, done]() mutable {
    StartBatch(ctx, std::move(caller), std::move(config), std::move(done));
  });
  if (!queued) done(errors::Fail(RoadBusy(batch_road_.Name())));
}

void BatchRuns::StartBatch(const base::Context& ctx, Caller caller,
                           entity::BatchRunConfig config, Done<std::string> done) {
  if (config.tableId.empty()) {
    return Refuse(
        ctx, caller, config,
        errors::New400Response(errors::kCodeDriverBatchNoTableId, errors::kMsgDriverBatchNoTableId),
        std::move(done));
  }
  auto ids = SelectRecords(ctx, caller.ProjectID, config);
  if (!ids) return Refuse(ctx, caller, config, ids.error(), std::move(done));
  // Checked after selection, so the limit covers listed and queried ids alike. A batch of exactly
  // MaxRecords passes: by default 100000 run and 100001 are refused.
  if (ids->size() > static_cast<size_t>(limits_.MaxRecords)) {
    return Refuse(ctx, caller, config,
                  errors::NewResponsef(400, errors::kCodeDriverBatchTooLarge, Json::object(),
                                       errors::kMsgDriverBatchTooLarge, ids->size(),
                                       limits_.MaxRecords),
                  std::move(done));
  }
  const std::string batch_id = util::NewUUID();
  // Removes the batch's log an hour after BatchRun answered; also for a refused type.
  auto expire_later = [this, batch_id] {
    std::lock_guard lock(mu_);
    // Made on first use under mu_, which also guards against two batches making it at once. The
    // hour counts from this call, not from the last outcome.
    if (!expiry_) expiry_ = std::make_unique<base::Executor>(1, "batch-expiry");
    expiry_->After(kBatchLogLife, [this, batch_id] {
      std::lock_guard removing(mu_);
      logs_.erase(batch_id);
    });
  };
  auto runs = std::make_shared<RecordRuns>();
  runs->commands = &commands_;
  runs->attempts = &attempts_;
  // caller is moved from here on; later steps, the refusal below included, read runs->caller.
  runs->caller = std::move(caller);
  runs->cmd = config.command;
  // The batch's signatures and authorizers replace those the command carries.
  runs->cmd.signatures = config.signatures;
  runs->cmd.authorizers = config.authorizers;
  runs->table_id = config.tableId;
  runs->ids = std::move(*ids);
  // Captures the batch id and not runs: a shared pointer to the struct that holds this function
  // would keep the struct alive forever.
  runs->store = [this, batch_id](const std::string& key, const Outcome& r) {
    StoreBatchLog(batch_id, key, OutcomeText(r));
  };

  if (config.type == "all") {
    auto each = [store = runs->store](const Outcome& r) { store(kBatchKeyAll, r); };
    // For "all" the id is handed over after the last attempt, so the log can be read in full at
    // once. A failed send still answers with the id; its error text is in the log.
    return RunAll(runs->caller, runs->cmd, runs->table_id, runs->ids, std::move(each),
                  [batch_id, expire_later, done = std::move(done)](Outcome) {
                    expire_later();
                    done(batch_id);
                  });
  }
  if (config.type != "sync" && config.type != "async") {
    expire_later();
    return Refuse(ctx, runs->caller, config,
                  errors::New400Response(errors::kCodeDriverBatchNoCommandType,
                                         errors::kMsgDriverBatchNoCommandType),
                  std::move(done));
  }
  // The caller has its id before any record starts.
  expire_later();
  done(batch_id);
  // One record in flight is what makes "sync" sequential; there is no separate code path for it.
  const size_t in_flight = config.type == "sync" ? 1 : static_cast<size_t>(limits_.InFlight);
  StartRecords(std::move(runs), in_flight, slots_, batch_road_);
}

errors::Result<std::string> BatchRuns::BatchRun(const base::Context& ctx, const Caller& caller,
                                                const entity::BatchRunConfig& config) {
  // Blocks the calling thread until done has run. Calling it from a command road thread would
  // occupy a thread that done needs.
  return Await<std::string>(
      [&](Done<std::string> done) { BatchRunAsync(ctx, caller, config, std::move(done)); });
}

std::map<std::string, std::string> BatchRuns::GetBatchRunLog(const base::Context& ctx,
                                                             const std::string& id) {
  std::shared_ptr<BatchLog> log;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(id);
    // A batch gets its log with its first stored outcome, so an empty result can mean unknown,
    // expired or not yet answered.
    if (it != logs_.end()) log = it->second;
  }
  if (!log) {
    logger::WithContext(ctx).Debugf("批量执行日志数据为空！");
    return {};
  }
  std::map<std::string, std::string> copy;
  {
    std::lock_guard lock(log->mu);
    // Copied under the lock and encoded for the debug line after it, so records storing outcomes
    // are not held up by logging.
    copy = log->entries;
  }
  logger::WithContext(ctx).Debugf("批量执行日志数据: {}\n", Json(copy).dump());
  return copy;
}

}  // namespace bll
