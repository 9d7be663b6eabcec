// The event trigger: flows of type "驱动事件" started when a driver reports an event.
#include <fmt/format.h>

#include "internal/flow/flow.h"
#include "internal/flow/json_access.h"
#include "internal/flow/liveness.h"
#include "internal/flow/reads.h"
#include "logger/logger.h"

namespace flow {
namespace {

// Event times up to this value are seconds, larger ones milliseconds.
constexpr int64_t kMillisecondsFrom = 1000000000000;

// The event's time; now when it has none or names no four-digit year.
util::SystemTime EventTime(const DriverEvent& event) {
  if (!event.UnixTime) return util::Now();
  int64_t v = *event.UnixTime;
  // 1700000000 is read as seconds and 1700000000000 as milliseconds. The limit itself still counts
  // as seconds, which lies beyond year 9999 and so falls back to now.
  auto t = v <= kMillisecondsFrom ? util::FromUnixSeconds(v) : util::FromUnixMillis(v);
  return t.value_or(util::Now());
}

// Whether the flow watches the event's record (or, without a record, its table).
bool WatchesRecord(const Json& settings, const DriverEvent& event) {
  // When a "tableData" object is present its id alone decides; a mismatch is not retried against
  // the table.
  if (const Json* data = Object(settings, "tableData")) return Text(*data, "id") == event.ID;
  const Json* table = Object(settings, "table");
  return table != nullptr && Text(*table, "id") == event.Table;
}

}  // namespace

// Missing texts become "" and are refused later by TriggerExecDriverEvent. A text member that is
// present with another JSON type makes value() throw, as does a `j` that is no object.
void from_json(const nlohmann::json& j, DriverEvent& e) {
  e.Table = j.value("table", "");
  e.ID = j.value("id", "");
  e.EventID = j.value("eventId", "");
  // A fractional or text time is ignored rather than refused; with UnixTime unset, EventTime uses
  // now.
  if (auto it = j.find("time"); it != j.end() && it->is_number_integer()) {
    e.UnixTime = it->get<int64_t>();
  }
  e.Data = j.value("data", Json());
}

// Starts each live flow that watches this record or table and names this event id. The checks run
// from general to specific, and an error return leaves flows started earlier in the loop running;
// a failed start is only logged.
errors::Status TriggerExecDriverEvent(const base::Context& ctx, redisdb::RedisDB& redis,
                                      apiclient::DataAquisitionClient& cache_cli,
                                      apiclient::Client& client, const std::string& project,
                                      const DriverEvent& event) {
  auto log = logger::WithContext(ctx);
  if (event.Table.empty()) return errors::Fail(errors::Error::New("表id为空"));
  if (event.ID.empty()) return errors::Fail(errors::Error::New("设备id为空"));
  if (event.EventID.empty()) return errors::Fail(errors::Error::New("事件id为空"));
  auto flows = FlowsByType(ctx, cache_cli, project, kTypeDriverEvent);
  if (!flows) {
    return errors::Fail(
        errors::Error::New("获取驱动事件流程失败: 按类型查询流程错误," + flows.error().Text()));
  }
  // The record's content is not used below; the read matters for its success, since a failure ends
  // the trigger before any flow starts.
  auto record = ReadRecord(ctx, redis, client, project, event.Table, event.ID);
  if (!record) {
    return errors::Fail(errors::Error::New(fmt::format("获取当前表[{}]资产[{}]失败:{}", event.Table,
                                                       event.ID, record.error().Text())));
  }
  for (const auto& flow : *flows) {
    if (!IsLive(ctx, cache_cli, project, flow, TriggerKind::kEvent, util::Now())) {
      continue;
    }
    // The static empty object gives the reference below something that outlives the loop pass. A
    // flow without settings then watches nothing and is skipped by WatchesRecord.
    static const Json kNone = Json::object();
    const Json* settings_ptr = Object(flow, "settings");
    const Json& settings = settings_ptr ? *settings_ptr : kNone;
    if (!WatchesRecord(settings, event)) {
      log.Infof("非事件触发资产或模型");
      continue;
    }
    const Json* watched = Object(settings, "event");
    // A flow without an "event" object is skipped, but one whose event has no readable id ends the
    // trigger with an error, and the flows after it are not examined.
    if (watched == nullptr) continue;
    auto watched_id = Text(*watched, "id");
    if (!watched_id) return errors::Fail(errors::Error::New("节点配置中事件id格式错误"));
    if (*watched_id != event.EventID) continue;
    // The event's data is passed under the event id itself, so an event "e1" reaches the flow as
    // the variable "e1"; data that was absent arrives as null.
    Json vars = {{"time", util::FormatDateTime(EventTime(event))},
                 {"#$table", {{"id", event.Table}, {"_tableName", "table"}}},
                 {"#$tableData", {{"id", event.ID}, {"_tableName", event.Table}}},
                 {event.EventID, event.Data}};
    std::string id = TextOr(flow, "id");
    if (auto st = StartFlow(client, flow.value("publishFlow", Json()), project, kKindDriverEvent,
                            id, vars, settings);
        !st) {
      log.Errorf("流程[{}]推进到下一阶段失败:{}", id, st.error().Text());
    }
  }
  return {};
}

}  // namespace flow
