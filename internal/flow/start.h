// Starting a flow at the platform's flow engine, and the start timestamps that tell the starts
// of one process apart.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "errors/error.h"
#include "service/util/timex.h"

namespace flow {

// The trigger kinds of the element sent with a start.
inline constexpr char kKindCommand[] = "command";
inline constexpr char kKindDriverEvent[] = "driverEvent";

// Starts flow `flow_id` of `project` from its published definition: variables {"#project",
// "#startTimestamp", <flow id>: variables}, element {"id", "type": kind, "_config": settings}.
// Failures: "流程配置为空" (no definition), "流程配置序列化错误,%s", "流程触发失败:%s" (the
// engine call, made with a fresh background context). Each start is counted in
// driver_flow_starts_total{kind,outcome}.
errors::Status StartFlow(apiclient::Client& client, const nlohmann::json& publish_flow,
                         const std::string& project, const std::string& kind,
                         const std::string& flow_id, const nlohmann::json& variables,
                         const nlohmann::json& settings);

// A start timestamp: `now` with its sub-millisecond part replaced by a per-process value (a
// random byte modulo 99, times 10 microseconds) plus a per-timestamp counter (modulo 9999, in
// nanoseconds), written in local time as RFC 3339 with up to nine fractional digits. Taken from
// the clock itself, which counts nanoseconds.
std::string StartTimestamp(std::chrono::system_clock::time_point now);

// RFC 3339 in local time with the fraction of a second trimmed of trailing zeros.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace flow
