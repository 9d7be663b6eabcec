// Liveness rules of a flow, shared by both triggers.
#include "internal/flow/liveness.h"

#include "internal/flow/json_access.h"
#include "logger/logger.h"

namespace flow {
namespace {

// Decides whether a loaded flow may start at a given moment. The two flags are tested first, then
// publication, then the start and end times; the first test that fails logs its reason and returns
// false. Times are compared in whole seconds. A passed end time also causes a write to the flow
// table, so calling the check can change stored data.
int64_t UnixSeconds(util::SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Null, a missing member and an empty list, object or text count as unpublished; a number or
// boolean counts as published.
bool Unpublished(const Json& flow) {
  auto it = flow.find("publishFlow");
  if (it == flow.end() || it->is_null()) return true;
  return (it->is_array() || it->is_object() || it->is_string()) && it->empty();
}

}  // namespace

bool IsLive(const base::Context& ctx, apiclient::DataAquisitionClient& cache_cli,
            const std::string& project, const nlohmann::json& flow, TriggerKind kind,
            util::SystemTime now) {
  auto log = logger::WithContext(ctx);
  const bool cmd = kind == TriggerKind::kCommand;
  const std::string id = TextOr(flow, "id");
  if (IsTrue(flow, "invalid")) {
    cmd ? log.Warnf("流程({})已经失效", id) : log.Infof("项目[{}]流程[{}]已经失效", project, id);
    return false;
  }
  if (IsTrue(flow, "disable")) {
    cmd ? log.Warnf("流程({})已经被禁用", id)
        : log.Infof("项目[{}]流程[{}]已经被禁用", project, id);
    return false;
  }
  if (Unpublished(flow)) {
    cmd ? log.Warnf("流程({})未发布", id) : log.Infof("流程[{}]未发布", id);
    return false;
  }
  const int64_t now_s = UnixSeconds(now);
  // A missing, empty or non-text time sets no limit on its side, while a text that fails to parse
  // keeps the flow from starting.
  if (auto start = TextOr(flow, "startTime"); !start.empty()) {
    auto t = util::ParseTimeText(start);
    if (!t) {
      log.Errorf("开始时间范围字段值格式错误:{}", t.error().Text());
      return false;
    }
    if (now_s < UnixSeconds(*t)) {
      cmd ? log.Debugf("流程({})的定时任务开始时间未到，不执行", id)
          : log.Debugf("流程[{}]的定时任务开始时间未到,不执行", id);
      return false;
    }
  }
  if (auto end = TextOr(flow, "endTime"); !end.empty()) {
    auto t = util::ParseTimeText(end);
    if (!t) {
      log.Errorf("时间范围字段值格式错误:{}", t.error().Text());
      return false;
    }
    // The start is inclusive and the end exclusive: with bounds at seconds 100 and 200 the flow is
    // live from 100 through 199.
    if (now_s >= UnixSeconds(*t)) {
      cmd ? log.Debugf("流程({})的定时任务结束时间已到，不执行", id)
          : log.Debugf("流程[{}]的定时任务结束时间已到，不执行", id);
      nlohmann::json expired = {{"invalid", true}};
      // A failed update is only logged, as the flow is refused either way. A copy of the flow
      // loaded earlier still lacks the flag, so a later trigger using it sends the update again.
      if (auto st = cache_cli.Update(ctx, "flow", project, id, expired); !st) {
        cmd ? log.Errorf("失效流程({})失败:{}", id, st.error().Text())
            : log.Errorf("失效流程[{}]失败:{}", id, st.error().Text());
      }
      return false;
    }
  }
  log.Debugf("开始分析流程");
  return true;
}

}  // namespace flow
