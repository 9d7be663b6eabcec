// Batch runs: one command over many records of a table. "all" sends it once, in one batch
// message, to the instance serving the table; "sync" runs it record after record and "async"
// for many records at once (BatchInFlight per batch, BatchInFlightTotal over all batches), both
// on the batch road after BatchRun answered. Outcomes go to the batch's in-memory log, which
// GetBatchRunLog reads until an hour after BatchRun answered.
//
// No thread waits for a driver: each record is a chain of asynchronous attempts that continues
// on the command road. Waits that have no deadline of their own (the "all" message, background
// records) use a context without deadline, which the remote call bounds by AnswerWait.
#include <chrono>
#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_command_exit.h"
#include "internal/bll/driver_command_params.h"
#include "internal/bll/record_pump.h"
#include "internal/bll/road.h"
#include "logger/logger.h"
#include "service/store/query_option.h"
#include "service/util/ids.h"

namespace bll {
namespace {

using Json = nlohmann::json;
using Outcome = errors::Result<Json>;

constexpr auto kBatchLogLife = std::chrono::seconds(3600);
constexpr char kBatchSucceeded[] = "指令执行成功！";
constexpr char kBatchKeyAll[] = "batchRun";

std::string OutcomeText(const Outcome& r) { return r ? kBatchSucceeded : r.error().Text(); }

Json IdList(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back({{"id", id}});
  return out;
}

// The entry stored when the batch is refused; its message becomes the error text.
Json RefusalEntry(const Caller& caller, const entity::BatchRunConfig& config) {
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

// The listed record ids, or those the query document selects.
errors::Result<std::vector<std::string>> SelectRecords(const Driver& d, const base::Context& ctx,
                                                       const std::string& project,
                                                       const entity::BatchRunConfig& config) {
  if (config.tableDataIds && !config.tableDataIds->empty()) return *config.tableDataIds;
  auto q = store::QueryOption::Parse(config.query);
  if (!q) return errors::Fail(errors::Wrap400(q.error(), errors::kCodeDriverBatchConfig));
  if (!d.Deps().API) return errors::Fail(errors::Error::New("platform client not configured"));
  Json records;
  auto n =
      d.Deps().API->QueryTableDataByTableId(ctx, project, config.tableId, q->ToJSON(), &records);
  if (!n) return errors::Fail(n.error());
  std::vector<std::string> ids;
  if (records.is_array()) {
    for (const auto& r : records) {
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"]);
    }
  }
  if (ids.empty()) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverBatchNoRecords,
                                               errors::kMsgDriverBatchNoRecords));
  }
  return ids;
}

// Steps of the single batch message up to its encoded definition.
errors::Result<std::string> PrepareBatch(const Driver& d, Attempt& a, const Caller& caller,
                                         const std::string& table_id,
                                         const std::vector<std::string>& ids,
                                         const entity::Command& cmd) {
  a.Begin();
  entity::DriverInstructSchema form;
  form.user = {{"id", caller.UserID}};
  form.table = {{"id", table_id}};
  form.tableData = IdList(ids).get<std::vector<Json>>();
  form.command = cmd;
  if (auto st = RecordInstruct(d, a, std::move(form)); !st) return errors::Fail(st.error());
  if (!d.Deps().API) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverTableSchema));
  }
  Json raw;
  auto got = d.Deps().API->GetTableSchema(a.ctx, caller.ProjectID, table_id, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverTableSchema));
  auto schema = entity::TableStruct::FromJSON(raw);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeDriverTableSchema));
  // An empty record: only the table's own definitions count.
  auto def = command(*schema, entity::TableDataSchema{}, cmd);
  if (!def) return errors::Fail(def.error());
  if (auto st = ApplyParamsScript(d, a.ctx, &*def); !st) return errors::Fail(st.error());
  logger::WithContext(a.ctx).Debugf("处理后查询到的指令信息为: {}", def->dump());
  return Encode(*def, errors::kCodeDriverCommandEncode);
}

// One attempt of the single batch message; no flow trigger fires.
void batchRun(Driver& d, const base::Context& ctx, const Caller& caller,
              const std::string& table_id, const std::vector<std::string>& ids,
              const entity::Command& cmd, Done<Json> done) {
  auto a = std::make_shared<Attempt>();
  a->kind = Attempt::Kind::kBatch;
  a->ctx = ctx;
  a->request_type = caller.RequestType;
  a->project = caller.ProjectID;
  a->entry = {{"type", "发送指令"},
              {"message", "发送指令"},
              {"table", {{"id", table_id}}},
              {"tableDatas", IdList(ids)},
              {"user", {{"id", caller.UserID}}},
              {"remoteAddr", caller.RemoteAddr},
              {"data", {{"name", cmd.name}, {"params", cmd.params}}}};
  auto bytes = PrepareBatch(d, *a, caller, table_id, ids, cmd);
  if (!bytes) return FailEarly(d, *a, bytes.error(), std::move(done));
  auto service = ServingService(d, a->project, table_id);
  if (!service) return FailEarly(d, *a, service.error(), std::move(done));
  SendThenFinish(
      d, a,
      [&](Done<Json> answered) {
        d.GrpcBatchRunAsync(ctx, *service, table_id, ids, a->serial_no, std::move(*bytes),
                            std::move(answered));
      },
      std::move(done));
}

// What a batch runs: the command (signatures and authorizers from the batch), the table and
// its records, and where outcomes go. Each record execution works on its own copy.
struct RecordRuns {
  Driver* d = nullptr;
  Caller caller;
  entity::Command cmd;
  std::string table_id;
  std::vector<std::string> ids;
  std::function<void(const std::string& id, const Outcome&)> store;

  // Up to retry + 1 attempts for record `i`, each outcome stored; then `done`.
  void Record(size_t i, Done<Json> done) const {
    entity::Command own = cmd;
    own.table = table_id;
    own.tableData = ids[i];
    // No deadline: the driver's answer is awaited for AnswerWait at most.
    auto ctx = base::Context::Background();
    Driver* driver = d;
    Caller who = caller;
    auto attempt = [driver, ctx, who, own](Done<Json> next) {
      run(*driver, ctx, who, own, std::move(next));
    };
    auto each = [store = store, id = ids[i]](const Outcome& r) { store(id, r); };
    Retry(*d, ctx, Attempts(*d, cmd.retry), std::move(attempt), std::move(each), std::move(done));
  }
};

// "all": up to retry + 1 attempts of the single batch message, each outcome stored under
// "batchRun"; then `finish`.
void RunAll(const RecordRuns& runs, Done<Json> finish) {
  // No deadline from here on: the batch message's answer is awaited for AnswerWait at most.
  auto bg = base::Context::Background();
  Driver* d = runs.d;
  auto attempt = [d, bg, caller = runs.caller, table = runs.table_id, ids = runs.ids,
                  cmd = runs.cmd](Done<Json> next) {
    batchRun(*d, bg, caller, table, ids, cmd, std::move(next));
  };
  auto each = [store = runs.store](const Outcome& r) { store(kBatchKeyAll, r); };
  Retry(*d, bg, Attempts(*d, runs.cmd.retry), std::move(attempt), std::move(each),
        std::move(finish));
}

// "sync": the records one after the other, in order; "async": up to `in_flight` of them at
// once. Both are fed to the batch road by a pump, a few at a time.
void StartRecords(std::shared_ptr<const RecordRuns> runs, size_t in_flight,
                  std::shared_ptr<RecordSlots> slots, base::Executor& road) {
  const size_t count = runs->ids.size();
  auto pump = std::make_shared<RecordPump>(
      count, in_flight, std::move(slots), road,
      [runs](size_t i, std::function<void()> finished) {
        runs->Record(i, [finished = std::move(finished)](Outcome) { finished(); });
      });
  pump->Start();
}

// Stores the batch-level platform log entry with the error as its message, then hands the
// error to `done` on the workers.
void Refuse(Driver& d, const base::Context& ctx, const Caller& caller,
            const entity::BatchRunConfig& config, errors::Error err, Done<std::string> done) {
  Json entry = RefusalEntry(caller, config);
  entry["message"] = err.Text();
  auto st =
      d.Deps().API
          ? d.Deps().API->CreateLog(ctx, caller.ProjectID, entry)
          : errors::Status(errors::Fail(errors::Error::New("platform client not configured")));
  if (!st) logger::WithContext(ctx).Warnf("保存日志数据错误:{}", st.error().Text());
  d.Post([err = std::move(err), done = std::move(done)] { done(errors::Fail(err)); });
}

}  // namespace

void Driver::StoreBatchLog(const std::string& batch_id, const std::string& key, std::string text) {
  std::shared_ptr<BatchLog> log;
  {
    std::lock_guard lock(batch_mu_);
    auto& slot = batch_run_log_[batch_id];
    if (!slot) slot = std::make_shared<BatchLog>();
    log = slot;
  }
  std::lock_guard lock(log->mu);
  log->entries[key] = std::move(text);
}

void Driver::BatchRunAsync(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                           Done<std::string> done) {
  bool queued = Batches().TryPost([this, ctx, caller, config, done]() mutable {
    StartBatch(ctx, std::move(caller), std::move(config), std::move(done));
  });
  if (!queued) done(errors::Fail(RoadBusy(Batches().Name())));
}

void Driver::StartBatch(const base::Context& ctx, Caller caller, entity::BatchRunConfig config,
                        Done<std::string> done) {
  if (config.tableId.empty()) {
    return Refuse(
        *this, ctx, caller, config,
        errors::New400Response(errors::kCodeDriverBatchNoTableId, errors::kMsgDriverBatchNoTableId),
        std::move(done));
  }
  auto ids = SelectRecords(*this, ctx, caller.ProjectID, config);
  if (!ids) return Refuse(*this, ctx, caller, config, ids.error(), std::move(done));
  if (ids->size() > static_cast<size_t>(settings_.BatchMaxRecords)) {
    return Refuse(*this, ctx, caller, config,
                  errors::NewResponsef(400, errors::kCodeDriverBatchTooLarge, Json::object(),
                                       errors::kMsgDriverBatchTooLarge, ids->size(),
                                       settings_.BatchMaxRecords),
                  std::move(done));
  }
  const std::string batch_id = util::NewUUID();
  // Removes the batch's log an hour after BatchRun answered; also for a refused type.
  auto expire_later = [this, batch_id] {
    std::lock_guard lock(batch_mu_);
    if (!batch_expiry_) batch_expiry_ = std::make_unique<base::Executor>(1, "batch-expiry");
    batch_expiry_->After(kBatchLogLife, [this, batch_id] {
      std::lock_guard removing(batch_mu_);
      batch_run_log_.erase(batch_id);
    });
  };
  auto runs = std::make_shared<RecordRuns>();
  runs->d = this;
  runs->caller = std::move(caller);
  runs->cmd = config.command;
  runs->cmd.signatures = config.signatures;
  runs->cmd.authorizers = config.authorizers;
  runs->table_id = config.tableId;
  runs->ids = std::move(*ids);
  runs->store = [this, batch_id](const std::string& key, const Outcome& r) {
    StoreBatchLog(batch_id, key, OutcomeText(r));
  };

  if (config.type == "all") {
    return RunAll(*runs, [batch_id, expire_later, done = std::move(done)](Outcome) {
      expire_later();
      done(batch_id);
    });
  }
  if (config.type != "sync" && config.type != "async") {
    expire_later();
    return Refuse(*this, ctx, runs->caller, config,
                  errors::New400Response(errors::kCodeDriverBatchNoCommandType,
                                         errors::kMsgDriverBatchNoCommandType),
                  std::move(done));
  }
  // The caller has its id before any record starts.
  expire_later();
  done(batch_id);
  const size_t in_flight =
      config.type == "sync" ? 1 : static_cast<size_t>(settings_.BatchInFlight);
  StartRecords(std::move(runs), in_flight, batch_slots_, Batches());
}

errors::Result<std::string> Driver::BatchRun(const base::Context& ctx, const Caller& caller,
                                             const entity::BatchRunConfig& config) {
  return Await<std::string>(
      [&](Done<std::string> done) { BatchRunAsync(ctx, caller, config, std::move(done)); });
}

std::map<std::string, std::string> Driver::GetBatchRunLog(const base::Context& ctx,
                                                          const std::string& id) {
  std::shared_ptr<BatchLog> log;
  {
    std::lock_guard lock(batch_mu_);
    auto it = batch_run_log_.find(id);
    if (it != batch_run_log_.end()) log = it->second;
  }
  if (!log) {
    logger::WithContext(ctx).Debugf("批量执行日志数据为空！");
    return {};
  }
  std::map<std::string, std::string> copy;
  {
    std::lock_guard lock(log->mu);
    copy = log->entries;
  }
  logger::WithContext(ctx).Debugf("批量执行日志数据: {}\n", Json(copy).dump());
  return copy;
}

}  // namespace bll
