// Trace ids: generated per request unless the caller sent one, kept in the request's context.
#pragma once

#include <string>

#include "base/context.h"

namespace http {

// The platform's general context key of the trace id (the logger keeps its own copy).
inline constexpr char kTraceIDContextKey[] = "platform.trace_id";

// "trace-id-<pid>-<local time>-<n>": the time as year.month.day.hour.minute.second with the
// milliseconds after a further dot (trailing zeros dropped, left out when zero), n a process-wide
// counter starting at 1.
std::string NewTraceID();

// The context with `trace_id` under both keys (the logger's and the general one).
base::Context WithTraceID(const base::Context& ctx, const std::string& trace_id);
// The trace id of the context, or "".
std::string TraceID(const base::Context& ctx);

}  // namespace http
