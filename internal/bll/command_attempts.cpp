// CommandAttempts: the record keeping and exit actions that commands, tag writes and batch
// messages share, the command flow trigger, the parameter script and the retry chain.
#include "internal/bll/command_attempts.h"

#include <chrono>
#include <exception>
#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/flow/flow.h"
#include "logger/logger.h"
#include "script/runner.h"
#include "service/util/ids.h"
#include "service/util/timex.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// Carries an attempt from its serial number to its recorded outcome. A caller starts it with
// Begin, stores it with RecordInstruct, prepares the definition with ApplyParamsScript and Encode,
// then leaves through FailEarly or SendThenFinish. Both exits go through Finish, which writes the
// instruct log line, fires the flow trigger and writes the platform log entry, in that order. The
// Attempt object holds the state these steps share. Retry strings whole attempts together by
// callbacks, without holding a thread between them.
constexpr char kStatusFailed[] = "失败";
constexpr char kStatusSucceeded[] = "成功";
constexpr char kRequestTypeService[] = "service";
// The value a data point had before the command is never obtained, so the success message shows
// an absent value in its place.
constexpr char kNoPriorValue[] = "<nil>";

std::string Now() { return util::FormatRFC3339(util::Now()); }

// The context of the platform log write: the caller's, unless it has already ended (a command
// that failed on its deadline), then one without deadline, bounded by the client's own per-call
// timeout, so that the entry of such a command is not lost.
base::Context LogContext(const base::Context& ctx) {
  return ctx.Done() ? base::Context::Background() : ctx;
}

// The state of one retry chain. The callback of the attempt in progress owns it through a shared
// pointer, so it goes away once the chain has ended.
struct RetryChain {
  base::Context ctx;
  // Attempts not yet finished, the running one included.
  int64_t left;
  AttemptFn attempt;
  std::function<void(const errors::Result<Json>&)> each;
  Done<Json> done;
};

void Next(const std::shared_ptr<RetryChain>& c) {
  c->attempt([c](errors::Result<Json> r) {
    // Runs before the end check, so the last outcome is seen too, and before r is moved into done.
    if (c->each) c->each(r);
    // Ends on success, on the last attempt or when the context has ended. With left at 2, a first
    // failure lowers it to 1 and tries again; a second lowers it to 0 and hands that error to
    // done.
    if (r || --c->left <= 0 || c->ctx.Done()) return c->done(std::move(r));
    Next(c);
  });
}

}  // namespace

CommandAttempts::CommandAttempts(AttemptSettings settings, AttemptStores stores,
                                 base::Executor& command_road)
    : settings_(settings), stores_(std::move(stores)), command_road_(command_road) {}

void CommandAttempts::WriteLine(Attempt& a, const errors::Result<Json>& outcome) const {
  // Set once both the instruct and its relation are stored, so a line is not written for an
  // attempt that has no such documents.
  if (!a.line_scheduled) return;
  if (!outcome) a.line.desc = outcome.error().Text();
  a.line.time = Now();
  // Uses a context without deadline, so an attempt that failed on its deadline still gets its
  // line.
  auto st = stores_.InstructLogs->Create(base::Context::Background(), a.project, &a.line);
  if (!st) {
    logger::WithContext(a.ctx).Errorf("保存项目[{}]、指令日志错误, {}", a.project,
                                      st.error().Text());
  }
}

void Attempt::Begin() {
  serial_no = util::NewUUID();
  line.type = "驱动管理";
  line.serialNo = serial_no;
  // Failure is the starting value and Finish alone changes it, on success, so an early exit needs
  // no status handling of its own.
  line.status = kStatusFailed;
  line.desc.clear();
  line.time = Now();
}

errors::Status CommandAttempts::RecordInstruct(Attempt& a,
                                               entity::DriverInstructSchema form) const {
  // With storing switched off this succeeds without setting line_scheduled, which also suppresses
  // the log line later.
  if (settings_.CloseDriverInstruct) return {};
  if (!stores_.Instructs || !stores_.InstructLogs) {
    return errors::Fail(errors::Wrap400(errors::Error::New("instruct store not configured"),
                                errors::kCodeDriverInstructStore));
  }
  form.id = util::NewObjectID();
  // The instruct carries the start time from Begin; WriteLine later gives the line itself the time
  // of its end.
  form.time = a.line.time;
  if (auto st = stores_.Instructs->Create(a.ctx, a.project, &form); !st) {
    return errors::Fail(errors::Wrap400(st.error(), errors::kCodeDriverInstructStore));
  }
  // Links the stored instruct to the serial number that the log line also carries. It needs
  // form.id, so it comes after the instruct.
  entity::DriverInstructRelation relation;
  relation.instructid = form.id;
  relation.serialNo = a.serial_no;
  if (auto st = stores_.InstructLogs->CreateRelation(a.ctx, a.project, &relation); !st) {
    return errors::Fail(errors::Wrap400(st.error(), errors::kCodeDriverRelationStore));
  }
  a.line_scheduled = true;
  return {};
}

errors::Result<Json> CommandAttempts::QueryDeviceRecord(const base::Context& ctx,
                                                        const std::string& project,
                                                        const std::string& table_id,
                                                        const std::string& record_id) const {
  if (!stores_.API) return errors::Fail(errors::Error::New("platform client not configured"));
  Json query = {{"filter", {{"id", record_id}}},
                {"project", {{"id", 1}, {"name", 1}, {"device", 1}}}};
  Json records;
  auto n = stores_.API->QueryTableDataByTableId(ctx, project, table_id, query, &records);
  if (!n) return errors::Fail(n.error());
  // Any other answer becomes an empty array, so the caller gets an array on every successful
  // return.
  if (!records.is_array()) return Json::array();
  return records;
}

errors::Status CommandAttempts::ApplyParamsScript(const base::Context& ctx, Json* def) const {
  auto log = logger::WithContext(ctx);
  auto script = def->find("paramsScript");
  if (script == def->end() || !script->is_string() || script->get<std::string>().empty()) {
    log.Debugf("脚本不存在或者类型不是字符串！");
    return {};
  }
  const std::string text = script->get<std::string>();
  log.Debugf("执行的脚本信息为: {}", text);
  // operator[] adds a null when params is missing. That is not an object, so the script is skipped
  // and the call still succeeds.
  Json& params = (*def)["params"];
  if (!params.is_object()) {
    log.Debugf("执行脚本的params参数信息类型不对: {}", params.dump());
    return {};
  }
  // Checked this late so that definitions without a script work without a runner.
  if (!stores_.Scripts) {
    return errors::Fail(errors::Wrap400(errors::Error::New("script runner not configured"),
                                errors::kCodeDriverParamScript));
  }
  // The script runs once per parameter with the value as its single argument, and its result
  // replaces the value. A doubling script turns {"a":1,"b":2} into {"a":2,"b":4}. An error stops
  // the loop with earlier values already replaced, so a definition that failed here must not be
  // sent.
  for (auto& [key, value] : params.items()) {
    auto out = stores_.Scripts->Run(ctx, text, {value});
    if (!out) return errors::Fail(errors::Wrap400(out.error(), errors::kCodeDriverParamScript));
    value = std::move(*out);
  }
  log.Debugf("执行脚本后参数信息为: {}", params.dump());
  log.Debugf("执行脚本后指令信息为: {}", def->dump());
  return {};
}

errors::Result<std::string> Encode(const Json& def, int64_t code) {
  try {
    return def.dump();
  } catch (const std::exception& e) {  // a text that is not UTF-8
    return errors::Fail(errors::Wrap400(errors::Error::New(e.what()), code));
  }
}

errors::Status CommandAttempts::WriteLog(const base::Context& ctx,
                                         const std::string& request_type,
                                         const std::string& project, const Json& entry) const {
  // Both conditions are needed: requests of another type are logged even with the setting on.
  if (settings_.CloseLogWithService && request_type == kRequestTypeService) {
    logger::WithContext(ctx).Debugf("不保存指令日志");
    return {};
  }
  if (!stores_.API) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverOperationLog));
  }
  if (auto st = stores_.API->CreateLog(ctx, project, entry); !st) {
    return errors::Fail(errors::Wrap400(st.error(), errors::kCodeDriverOperationLog));
  }
  return {};
}

void CommandAttempts::Trigger(const std::string& project, const std::string& table_id,
                              const std::string& record_id, const std::string& status,
                              const Json& command) const {
  // Independent of the caller's context, so an attempt that ran out of time still triggers its
  // flow. Errors here are only logged, as the outcome is already settled.
  auto ctx = base::Context::Background();
  auto log = logger::WithContext(ctx);
  log.Debugf("查询指令,流程触发");
  if (!command.is_object()) {
    log.Errorf("指令流程触发失败,转指令错误,{}", "command is not an object");
    return;
  }
  if (!stores_.Redis || !stores_.CacheCli || !stores_.API) {
    log.Errorf("指令流程触发失败,{}", "flow trigger not configured");
    return;
  }
  Json msg = {{"tableDataId", record_id},
              {"tableId", table_id},
              {"command", command},
              {"cmdStatus", status}};
  auto st = flow::TriggerExecCmdFlow(ctx, *stores_.Redis, *stores_.CacheCli, *stores_.API, project,
                                    msg);
  if (!st) log.Errorf("指令流程触发失败,{}", st.error().Text());
}

void CommandAttempts::Finish(Attempt& a, const errors::Result<Json>& outcome) const {
  // Must precede WriteLine, which saves these fields. For a failure the status stays as Begin set
  // it and WriteLine fills in the error text.
  if (outcome) {
    a.line.status = kStatusSucceeded;
    a.line.desc = a.kind == Attempt::Kind::kTag ? "数据点写入执行成功" : "指令执行成功";
  }
  WriteLine(a, outcome);
  // Batch messages name many records, while a trigger is for a single one.
  const bool triggers = a.kind != Attempt::Kind::kBatch;
  if (!outcome) {
    a.entry["message"] = "<span style=\"color: red\">" + outcome.error().Text() + "</span>";
    if (triggers) Trigger(a.project, a.table_id, a.record_id, "fail", a.trigger_command);
  } else {
    a.entry["message"] = std::string("<span style=\"color: green\">指令执行成功，下发指令前值为:") +
                         kNoPriorValue + "</span>";
    if (triggers) Trigger(a.project, a.table_id, a.record_id, "success", a.trigger_command);
  }
  auto st = WriteLog(LogContext(a.ctx), a.request_type, a.project, a.entry);
  // A failed log write below changes nothing for the caller; the kind only selects the level and
  // text of the report.
  if (st) return;
  auto log = logger::WithContext(a.ctx);
  switch (a.kind) {
    case Attempt::Kind::kCommand:
      log.Errorf("保存指令执行日志错误, {}", st.error().Text());
      break;
    case Attempt::Kind::kTag:
      log.Warnf("保存写数据点执行日志错误, {}", st.error().Text());
      break;
    case Attempt::Kind::kBatch:
      log.Warnf("保存指令执行日志错误, {}", st.error().Text());
      break;
  }
}

void CommandAttempts::FailEarly(Attempt& a, errors::Error err, Done<Json> done) const {
  Finish(a, errors::Fail(err));
  // Posted and not called directly, so a retry starts from a fresh stack on the command road
  // instead of nesting inside the failed attempt.
  command_road_.Post([err = std::move(err), done = std::move(done)] { done(errors::Fail(err)); });
}

void CommandAttempts::SendThenFinish(std::shared_ptr<Attempt> a,
                                     const std::function<void(Done<Json>)>& send,
                                     Done<Json> done) const {
  // The callback shares ownership of the attempt until the answer arrives. Finish runs before
  // done, so the records of this attempt are written before a retry can begin, and r is moved only
  // after Finish has read it.
  send([this, a, done = std::move(done)](errors::Result<Json> r) {
    Finish(*a, r);
    done(std::move(r));
  });
}

int64_t CommandAttempts::Attempts(int64_t retry) const {
  const int64_t max = settings_.MaxRetry;
  if (retry > max) {
    logger::Warnf("指令重试次数 {} 超过上限 {},按上限执行", retry, max);
    retry = max;
  }
  // With a cap of 3, retry 5 gives 4 attempts and retry 0 gives 1. A retry of -1 gives 0, which
  // Retry handles separately.
  return retry + 1;
}

void CommandAttempts::Retry(const base::Context& ctx, int64_t times, AttemptFn attempt,
                            std::function<void(const errors::Result<Json>&)> each,
                            Done<Json> done) const {
  // Nothing is sent and each is not called; done receives a null value as a success, on the
  // command road.
  if (times <= 0) {
    command_road_.Post([done = std::move(done)] { done(Json()); });
    return;
  }
  Next(std::make_shared<RetryChain>(
      RetryChain{ctx, times, std::move(attempt), std::move(each), std::move(done)}));
}

}  // namespace bll
