// Command execution: one attempt (`run`) resolves the command's definition from the table schema
// and the device record, records the instruct, runs the parameter script, fires the "send"
// trigger, finds the instance that serves the table and sends the command; the exit actions end
// every attempt. RunAsync retries it as the command's `retry` says.
//
// The steps before the send run on the command road (they are platform and store calls); the
// wait for the driver holds no thread: the answer continues on the command road too.
#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_command_exit.h"
#include "internal/bll/driver_command_params.h"
#include "internal/bll/road.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;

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

// Steps up to the resolved, scripted and encoded definition; the schema read comes first, the
// instruct and its relation next, then the device record.
errors::Result<std::string> Prepare(const Driver& d, Attempt& a, const Caller& caller,
                                    const entity::Command& cmd) {
  const auto& ctx = a.ctx;
  if (!d.Deps().API) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverTableSchema));
  }
  Json raw;
  auto got = d.Deps().API->GetTableSchema(ctx, caller.ProjectID, cmd.table, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverTableSchema));
  auto schema = entity::TableStruct::FromJSON(raw);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeDriverTableSchema));
  a.Begin();

  entity::DriverInstructSchema form;
  form.user = {{"id", caller.UserID}};
  form.table = {{"id", schema->id}};
  form.tableData = std::vector<Json>{{{"id", cmd.tableData}}};
  form.command = cmd;
  if (auto st = RecordInstruct(d, a, std::move(form)); !st) return errors::Fail(st.error());

  auto records = QueryDeviceRecord(d, ctx, caller.ProjectID, cmd.table, cmd.tableData);
  if (!records) return errors::Fail(errors::Wrap400(records.error(), errors::kCodeDriverDeviceFetch));
  if (records->empty()) {
    return errors::Fail(errors::NewResponsef(
        400, errors::kCodeDriverDeviceNotFound, Json{{"table", cmd.table}, {"id", cmd.tableData}},
        errors::kMsgDriverDeviceNotFound, cmd.table, cmd.tableData));
  }
  auto record = entity::TableDataSchema::FromJSON(records->front());
  if (!record) return errors::Fail(errors::Wrap400(record.error(), errors::kCodeDriverDeviceFetch));

  auto def = command(*schema, *record, cmd);
  if (!def) return errors::Fail(def.error());
  logger::WithContext(ctx).Debugf("处理后查询到的指令信息为: {}", def->dump());
  if (auto st = ApplyParamsScript(d, ctx, &*def); !st) return errors::Fail(st.error());
  return Encode(*def, errors::kCodeDriverCommandEncode);
}

}  // namespace

void run(Driver& d, const base::Context& ctx, const Caller& caller, const entity::Command& cmd,
         Done<Json> done) {
  auto a = std::make_shared<Attempt>();
  a->kind = Attempt::Kind::kCommand;
  a->ctx = ctx;
  a->request_type = caller.RequestType;
  a->project = caller.ProjectID;
  a->table_id = cmd.table;
  a->record_id = cmd.tableData;
  a->trigger_command = cmd;
  a->entry = CommandLogEntry(caller, cmd);

  auto bytes = Prepare(d, *a, caller, cmd);
  if (!bytes) return FailEarly(d, *a, bytes.error(), std::move(done));
  trigger(d, a->project, a->table_id, a->record_id, "send", a->trigger_command);
  auto service = ServingService(d, a->project, cmd.table);
  if (!service) return FailEarly(d, *a, service.error(), std::move(done));

  SendThenFinish(
      d, a,
      [&](Done<Json> answered) {
        d.GrpcRunAsync(ctx, *service, cmd.table, cmd.tableData, a->serial_no, std::move(*bytes),
                       std::move(answered));
      },
      std::move(done));
}

void Driver::RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                      Done<Json> done) {
  // A negative retry makes no attempt and answers null.
  int64_t times = Attempts(*this, cmd.retry);
  auto attempt = [this, ctx, caller = std::move(caller), cmd = std::move(cmd)](Done<Json> next) {
    run(*this, ctx, caller, cmd, std::move(next));
  };
  bool queued = Workers().TryPost([this, ctx, times, attempt, done] {
    Retry(*this, ctx, times, attempt, nullptr, done);
  });
  if (!queued) done(errors::Fail(RoadBusy(Workers().Name())));
}

errors::Result<Json> Driver::Run(const base::Context& ctx, const Caller& caller,
                                 const entity::Command& cmd) {
  return Await<Json>([&](Done<Json> done) { RunAsync(ctx, caller, cmd, std::move(done)); });
}

}  // namespace bll
