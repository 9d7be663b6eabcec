// Whether a flow may start now: not invalid, not disabled, published, inside its start and end
// times. A flow whose end time has passed is marked invalid in the flow table.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/data_aquisition.h"
#include "base/context.h"
#include "service/util/timex.h"

namespace flow {

// The two triggers word their log lines differently.
enum class TriggerKind { kCommand, kEvent };

bool IsLive(const base::Context& ctx, apiclient::DataAquisitionClient& cache_cli,
            const std::string& project, const nlohmann::json& flow, TriggerKind kind,
            util::SystemTime now);

}  // namespace flow
