// /proc/self readings for the process collector.
#include "service/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "service/metrics/registry.h"

namespace metrics {
namespace {

// Virtual and resident sizes in bytes from /proc/self/statm (counted in pages there).
void ReadStatm(ProcessFigures& f) {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  // Both figures are set or neither is: an unreadable file leaves the two optionals empty.
  if (!(in >> size >> resident)) return;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  f.virtual_bytes = size * page;
  f.resident_bytes = resident * page;
}

// Finds the "Threads:" line and parses what follows its eight characters; the stream skips the
// whitespace. The result is empty when the file does not open or no such line holds a number.
std::optional<double> StatusThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    std::istringstream value(line.substr(8));
    double n = 0;
    if (value >> n) return n;
  }
  return std::nullopt;
}

// Entries of /proc/self/fd, less the descriptor this listing holds open itself.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".."; the descriptors' entries are plain numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing has a fourth entry for `dir`, and the result is
  // 3.
  return n - 1;
}

std::optional<double> MaxFds() {
  rlimit limit{};
  // An unlimited setting has no useful number, so it is treated like a failed read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<double>(limit.rlim_cur);
}

// Registers the family only when there is a value: a gauge without labels shows a sample as soon
// as it exists, so registering first would report an unread figure as 0.
void Report(Registry& scrape, const char* name, const char* help, std::optional<double> v) {
  if (v) scrape.AddGauge(name, help).With({}).Set(*v);
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  ReadStatm(f);
  f.threads = StatusThreads();
  f.open_fds = OpenFds();
  f.max_fds = MaxFds();
  return f;
}

void CollectProcess(Registry& scrape) {
  auto f = ReadProcessFigures();
  Report(scrape, "process_resident_memory_bytes", "Resident memory size in bytes.",
         f.resident_bytes);
  Report(scrape, "process_virtual_memory_bytes", "Virtual memory size in bytes.", f.virtual_bytes);
  Report(scrape, "process_threads", "Threads of the process.", f.threads);
  Report(scrape, "process_open_fds", "Open file descriptors.", f.open_fds);
  Report(scrape, "process_max_fds", "The limit of open file descriptors.", f.max_fds);
}

}  // namespace metrics
