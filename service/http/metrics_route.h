// The metrics endpoint: the process's metrics (metrics::Default()) in the Prometheus text
// exposition format, served outside every middleware like the profiling endpoints.
//
//   GET <path>   200, text/plain; version=0.0.4
//
// With a token set, the request must carry `Authorization: Bearer <token>`; any other request is
// answered 401 with `WWW-Authenticate: Bearer`. The token is compared in constant time and never
// logged.
#pragma once

#include <string>

#include "service/http/engine.h"

namespace http {

void RegisterMetrics(Engine& engine, const std::string& path, std::string token);

// Whether `authorization` is "Bearer <token>" (the scheme in any case); compares digests in
// constant time.
bool BearerMatches(const std::string& authorization, const std::string& token);

}  // namespace http
