// The process's own figures, read from /proc/self at each scrape:
//   process_resident_memory_bytes  resident set size
//   process_virtual_memory_bytes   virtual memory size
//   process_threads                threads of the process
//   process_open_fds               open file descriptors
//   process_max_fds                the descriptor limit (RLIMIT_NOFILE, soft)
// A figure that cannot be read is left out of the scrape.
#pragma once

#include <optional>

namespace metrics {

class Registry;

void CollectProcess(Registry& scrape);

// The figures themselves, for the collector and its tests.
struct ProcessFigures {
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> threads;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
};
ProcessFigures ReadProcessFigures();

}  // namespace metrics
