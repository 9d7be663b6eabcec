// Profiling endpoints: the process's own diagnostics, served outside every middleware.
//
//   GET <base>/                   index of the endpoints
//   GET <base>/profile?seconds=N  CPU profile (gperftools) of the next N seconds (default 30)
//   GET <base>/heap?seconds=N     heap profile (gperftools, needs the tcmalloc allocator) of the
//                                 allocations made in the next N seconds and still live (default
//                                 10)
//   GET <base>/threads            the process's threads: id, name, state, CPU times
//   GET <base>/memstats           memory statistics as JSON: kernel view and allocator view
//
// One profile of each kind runs at a time (a second request is answered 409). A duration longer
// than kMaxProfileSeconds, or one that would outlast the request's deadline, is answered 400.
// Profiles are gperftools' own formats, read with `google-pprof` against the service binary.
#pragma once

#include <cstdint>
#include <string>

#include "service/http/engine.h"

namespace http {

// The longest profile a request may ask for, whatever the request timeout (also without one).
inline constexpr int64_t kMaxProfileSeconds = 600;

// Installs the endpoints under `base` (e.g. "/driver/pprof") as bare routes.
void RegisterProfiling(Engine& engine, const std::string& base);

}  // namespace http
