// Commands: one attempt of a command and its retries.
#include "internal/bll/commands.h"

#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/command_attempts.h"
#include "internal/bll/driver_command_params.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/road.h"
#include "internal/bll/table_routing.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// The nested brace pairs build JSON objects: {{"id", "t1"}} becomes {"id": "t1"}. Signatures and
// authorizers are taken from the command's JSON form; `command` is non-const, so a key absent
// there yields null.
Json CommandLogEntry(const Caller& caller, const entity::Command& cmd) {
  Json command = cmd;
  return {{"type", "发送指令"},
          {"message", "发送指令"},
          {"table", {{"id", cmd.table}}},
          {"tableData", {{"id", cmd.tableData}}},
          {"user", {{"id", caller.UserID}}},
          {"remoteAddr", caller.RemoteAddr},
          {"data", {{"name", cmd.name}, {"params", cmd.params}}},
          {"signatures", command["signatures"]},
          {"authorizers", command["authorizers"]}};
}

}  // namespace

// Only `api` is owned (shared) and may be null, which Prepare checks. The other four are kept as
// references and must outlive this object and every attempt still under way.
Commands::Commands(std::shared_ptr<apiclient::Client> api, CommandAttempts& attempts,
                   const TableRouting& routing, DriverLink& link, base::Executor& command_road)
    : api_(std::move(api)),
      attempts_(attempts),
      routing_(routing),
      link_(link),
      command_road_(command_road) {}

// Each failure returns at once, and RunOnce passes it to FailEarly. How far the steps got decides
// what the exit actions write: a schema failure comes before any instruct is stored, while a
// missing device comes after it, so that attempt can still leave a log line.
errors::Result<std::string> Commands::Prepare(Attempt& a, const Caller& caller,
                                              const entity::Command& cmd) {
  const auto& ctx = a.ctx;
  if (!api_) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverTableSchema));
  }
  Json raw;
  auto got = api_->GetTableSchema(ctx, caller.ProjectID, cmd.table, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverTableSchema));
  auto schema = entity::TableStruct::FromJSON(raw);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeDriverTableSchema));
  // Must precede RecordInstruct, which relates the stored instruct to the serial number drawn
  // here.
  a.Begin();

  entity::DriverInstructSchema form;
  form.user = {{"id", caller.UserID}};
  form.table = {{"id", schema->id}};
  form.tableData = std::vector<Json>{{{"id", cmd.tableData}}};
  form.command = cmd;
  if (auto st = attempts_.RecordInstruct(a, std::move(form)); !st) return errors::Fail(st.error());

  auto records = attempts_.QueryDeviceRecord(ctx, caller.ProjectID, cmd.table, cmd.tableData);
  if (!records) return errors::Fail(errors::Wrap400(records.error(), errors::kCodeDriverDeviceFetch));
  // An empty list is a successful query, so it needs its own error; the check also keeps front()
  // below valid.
  if (records->empty()) {
    return errors::Fail(errors::NewResponsef(
        400, errors::kCodeDriverDeviceNotFound, Json{{"table", cmd.table}, {"id", cmd.tableData}},
        errors::kMsgDriverDeviceNotFound, cmd.table, cmd.tableData));
  }
  auto record = entity::TableDataSchema::FromJSON(records->front());
  if (!record) return errors::Fail(errors::Wrap400(record.error(), errors::kCodeDriverDeviceFetch));

  auto def = command(*schema, *record, cmd);
  if (!def) return errors::Fail(def.error());
  // Logged before the parameter script runs, so it shows the values as resolved, not as sent.
  logger::WithContext(ctx).Debugf("处理后查询到的指令信息为: {}", def->dump());
  // The script changes the definition in place, so it has to run before Encode.
  if (auto st = attempts_.ApplyParamsScript(ctx, &*def); !st) return errors::Fail(st.error());
  return Encode(*def, errors::kCodeDriverCommandEncode);
}

void Commands::RunOnce(const base::Context& ctx, const Caller& caller, const entity::Command& cmd,
                       Done<Json> done) {
  // Shared because the answer arrives after this function has returned and the exit actions still
  // need the attempt.
  auto a = std::make_shared<Attempt>();
  a->kind = Attempt::Kind::kCommand;
  a->ctx = ctx;
  a->request_type = caller.RequestType;
  a->project = caller.ProjectID;
  a->table_id = cmd.table;
  a->record_id = cmd.tableData;
  a->trigger_command = cmd;
  a->entry = CommandLogEntry(caller, cmd);

  auto bytes = Prepare(*a, caller, cmd);
  if (!bytes) return attempts_.FailEarly(*a, bytes.error(), std::move(done));
  attempts_.Trigger(a->project, a->table_id, a->record_id, "send", a->trigger_command);
  // Looked up after the "send" trigger: with no serving instance the flows see "send" and then
  // "fail", whereas a failure in Prepare gives "fail" alone.
  auto service = routing_.ServingService(a->project, cmd.table);
  if (!service) return attempts_.FailEarly(*a, service.error(), std::move(done));

  // The lambda captures locals by reference and moves the bytes out, so it has to run once, before
  // RunOnce returns.
  attempts_.SendThenFinish(
      a,
      [&](Done<Json> answered) {
        link_.Call<model::StreamKind::kRun>(
            ctx, *service, RunMessage(cmd.table, cmd.tableData, a->serial_no, std::move(*bytes)),
            std::move(answered));
      },
      std::move(done));
}

void Commands::RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                        Done<Json> done) {
  // A negative retry makes no attempt and answers null.
  int64_t times = attempts_.Attempts(cmd.retry);
  // Caller and command are held by value, since the retries outlast this call and each attempt
  // reads the same copies.
  auto attempt = [this, ctx, caller = std::move(caller), cmd = std::move(cmd)](Done<Json> next) {
    RunOnce(ctx, caller, cmd, std::move(next));
  };
  // `done` is copied, not moved, because the refusal below still needs it.
  bool queued = command_road_.TryPost([this, ctx, times, attempt, done] {
    attempts_.Retry(ctx, times, attempt, nullptr, done);
  });
  if (!queued) done(errors::Fail(RoadBusy(command_road_.Name())));
}

// Blocks the calling thread while the work needs the command road, so calling it from that road
// can use up the threads it waits for.
errors::Result<Json> Commands::Run(const base::Context& ctx, const Caller& caller,
                                 const entity::Command& cmd) {
  return Await<Json>([&](Done<Json> done) { RunAsync(ctx, caller, cmd, std::move(done)); });
}

}  // namespace bll
