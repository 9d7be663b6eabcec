// Flow triggers: starting the platform flows that watch this service's commands ("指令事件") and
// driver events ("驱动事件"). Each trigger loads the project's flows of its type, keeps those that
// are live and whose settings match, builds their start variables and asks the flow engine to
// run them. Failures that concern one flow are logged and the next flow is examined; the
// failures documented per trigger end it and are returned (the callers log them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/data_aquisition.h"
#include "base/context.h"
#include "errors/error.h"
#include "internal/flow/start.h"
#include "service/redisdb/redis.h"

namespace flow {

inline constexpr char kTypeCommand[] = "指令事件";
inline constexpr char kTypeDriverEvent[] = "驱动事件";

// A driver event as a driver reports it.
struct DriverEvent {
  std::string Table;                // table id
  std::string ID;                   // record id
  std::string EventID;              // event id
  std::optional<int64_t> UnixTime;  // seconds, or milliseconds when above 1000000000000
  nlohmann::json Data;
};
void from_json(const nlohmann::json& j, DriverEvent& e);  // keys table, id, eventId, time, data

// Command trigger. `msg` holds `tableDataId` (the record id), `tableId` (text), `command` (object
// with a text `name`) and `cmdStatus` (text). Flows match on `settings.table.id`, their record
// selection ("范围定义" filter or "记录选择" list), `settings.cmdStatus` and a `settings.command`
// entry with the command's name; each match starts once with kind "command" and the variables
// `time`, `#$table`, `#$department`, `#$tableData`, `cmdName`.
errors::Status TriggerExecCmdFlow(const base::Context& ctx, redisdb::RedisDB& redis,
                                  apiclient::DataAquisitionClient& cache_cli,
                                  apiclient::Client& client, const std::string& project,
                                  const nlohmann::json& msg);

// Event trigger. Flows match on `settings.tableData.id` (the record) or, without a `tableData`
// object, on `settings.table.id`; those whose `settings.event.id` is the event start with kind
// "driverEvent" and the variables `time`, `#$table`, `#$tableData` and <event id>: the data.
errors::Status TriggerExecDriverEvent(const base::Context& ctx, redisdb::RedisDB& redis,
                                      apiclient::DataAquisitionClient& cache_cli,
                                      apiclient::Client& client, const std::string& project,
                                      const DriverEvent& event);

}  // namespace flow
