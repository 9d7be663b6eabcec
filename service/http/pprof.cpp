// Profiling endpoints: gperftools' CPU and heap profilers, the thread list and memory statistics.
#include "service/http/pprof.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/http/helpers.h"

namespace http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves CPU and heap profiles, a thread table and memory figures over HTTP. The two profile
// handlers follow one path: read the duration, check it with Fits, claim the busy flag, block in
// Wait while the profiler runs, then collect the result and release the flag before answering. The
// flags are needed because the profilers are process-wide; the thread and memory handlers read
// current values and need none.
std::atomic<bool> cpu_busy{false};   // one CPU profile at a time
std::atomic<bool> heap_busy{false};  // one heap profile at a time

void Text(Context& c, int status, std::string body) {
  c.Write(status, "text/plain; charset=utf-8", std::move(body));
}

// The `seconds` parameter: a positive whole number, else `fallback`. Any number is read (an
// out-of-range one as the largest), so that the range checks below see it before it becomes a
// duration.
int64_t Seconds(const Context& c, int64_t fallback) {
  std::string text = c.Query("seconds");
  char* end = nullptr;
  // "30" gives 30, while "30s", "0" and "-5" give the fallback. A number too large for the type
  // comes back as the largest value, which Fits then refuses.
  long long n = std::strtoll(text.c_str(), &end, 10);
  return (text.empty() || *end != '\0' || n <= 0) ? fallback : n;
}

// Sleeps `seconds` or until the request's context ends; false when the context ended first.
bool Wait(const Context& c, int64_t seconds) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (c.ctx().Done()) return false;
    // Sleeping in slices of at most 100 ms lets an ended context be noticed soon, not only after
    // the whole duration.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
  return true;
}

// A duration within the fixed maximum that the request's deadline leaves room for; otherwise
// answers 400. The maximum is checked first, so the conversion below cannot overflow.
bool Fits(Context& c, int64_t seconds) {
  if (seconds > kMaxProfileSeconds) {
    Text(c, 400,
         fmt::format("profile duration exceeds the maximum of {} seconds\n", kMaxProfileSeconds));
    return false;
  }
  auto deadline = c.ctx().Deadline();
  // The comparison is strict, so the profile must finish before the deadline: 30 seconds with 20
  // left is refused, with 60 left it is accepted.
  if (!deadline || Clock::now() + std::chrono::seconds(seconds) < *deadline) return true;
  Text(c, 400, "profile duration exceeds the request timeout\n");
  return false;
}

// A file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Download(Context& c, std::string body, const char* name) {
  c.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  c.Write(200, "application/octet-stream", std::move(body));
}

// The process id and the clock reading keep the paths of different processes and successive runs
// apart.
fs::path TempPath(const char* kind) {
  return fs::temp_directory_path() /
         fmt::format("driver-{}-{}-{}", kind, ::getpid(), Clock::now().time_since_epoch().count());
}

void CpuProfile(Context& c) {
  int64_t seconds = Seconds(c, 30);
  if (!Fits(c, seconds)) return;
  // The exchange tests and claims in one step, so of two simultaneous requests just one goes on.
  // The loser must leave the flag alone, since it belongs to the running profile.
  if (cpu_busy.exchange(true)) return Text(c, 409, "a CPU profile is already running\n");
  fs::path file = TempPath("cpu");
  if (!ProfilerStart(file.c_str())) {
    cpu_busy = false;
    return Text(c, 500, "could not start the CPU profiler\n");
  }
  bool complete = Wait(c, seconds);
  // Stopping flushes the samples to the file, so it has to come before the read. The flag is
  // released only after the file is removed, and also when the wait was cut short.
  ProfilerStop();
  std::string profile = ReadFile(file);
  std::error_code ec;
  fs::remove(file, ec);
  cpu_busy = false;
  if (!complete) return Text(c, 503, "the request ended before the profile\n");
  Download(c, std::move(profile), "profile");
}

// The heap profiler lives in tcmalloc; it is looked up at run time so that builds with another
// allocator (sanitizers, tests) still link and answer that the profile is unavailable.
struct HeapProfiler {
  void (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  int (*running)() = nullptr;
  char* (*profile)() = nullptr;
  bool ok() const { return start && stop && running && profile; }
};

// A symbol that is not loaded leaves its pointer null, and a single null makes ok() false.
HeapProfiler FindHeapProfiler() {
  HeapProfiler h;
  h.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  h.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
  h.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  h.profile = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  return h;
}

void HeapProfile(Context& c) {
  static const HeapProfiler heap = FindHeapProfiler();
  if (!heap.ok()) {
    return Text(c, 501,
                "heap profiles need the tcmalloc allocator, which this process does not use\n");
  }
  int64_t seconds = Seconds(c, 10);
  if (!Fits(c, seconds)) return;
  if (heap_busy.exchange(true)) return Text(c, 409, "a heap profile is already running\n");
  // The profiler can also have been started outside this handler. That run is not stopped here;
  // only the flag just claimed is given back.
  if (heap.running()) {
    heap_busy = false;
    return Text(c, 409, "a heap profile is already running\n");
  }
  // Interval dumps of a long run land in a folder of their own, removed afterwards.
  fs::path dir = TempPath("heap");
  std::error_code ec;
  fs::create_directories(dir, ec);
  heap.start((dir / "heap").c_str());
  bool complete = Wait(c, seconds);
  // The profile must be taken before the stop, which discards the collected data. The returned
  // text is allocated with malloc and belongs to the caller, hence the free below.
  char* text = heap.profile();
  heap.stop();
  std::string profile = text ? text : "";
  std::free(text);
  fs::remove_all(dir, ec);
  heap_busy = false;
  if (!complete) return Text(c, 503, "the request ended before the profile\n");
  Download(c, std::move(profile), "heap");
}

void Threads(Context& c) {
  long ticks = sysconf(_SC_CLK_TCK);
  std::string out = "tid\tname\tstate\tuser_ms\tsystem_ms\n";
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty table instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::string stat = ReadFile(entry.path() / "stat");
    // A thread name may itself contain spaces and parentheses, so it runs from the first "(" to
    // the last ")". A thread that ended after it was listed reads as empty text and is left out.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the ")" and the space after it, so that the stream begins at the state, field 3.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, skip;
    long long utime = 0, stime = 0;
    rest >> state;
    for (int field = 4; field <= 13; ++field) rest >> skip;  // ppid .. cmajflt
    rest >> utime >> stime;
    // Clock ticks become milliseconds: at 100 ticks per second, 250 ticks are 2500 ms. Multiplying
    // first keeps the fractions of a second.
    out += fmt::format("{}\t{}\t{}\t{}\t{}\n", entry.path().filename().string(),
                       stat.substr(open + 1, close - open - 1), state, utime * 1000 / ticks,
                       stime * 1000 / ticks);
  }
  Text(c, 200, std::move(out));
}

nlohmann::json AllocatorStats() {
  using Property = int (*)(const char*, size_t*);
  // Looked up at run time like the heap profiler, so the process links with either allocator; a
  // null result selects the glibc figures below.
  auto property =
      reinterpret_cast<Property>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  nlohmann::json out;
  if (property != nullptr) {
    out["name"] = "tcmalloc";
    for (const char* name : {"generic.current_allocated_bytes", "generic.heap_size",
                             "tcmalloc.pageheap_free_bytes", "tcmalloc.pageheap_unmapped_bytes"}) {
      size_t value = 0;
      // A property this tcmalloc does not know is left out instead of being reported as 0.
      if (property(name, &value)) out[name] = value;
    }
    return out;
  }
  struct mallinfo2 info = mallinfo2();
  out["name"] = "glibc";
  out["arena"] = info.arena;
  out["mmapped"] = info.hblkhd;
  out["in_use"] = info.uordblks;
  out["free"] = info.fordblks;
  return out;
}

void MemStats(Context& c) {
  nlohmann::json process = nlohmann::json::object();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::istringstream value(line.substr(colon + 1));
    long long n = 0;
    std::string unit;
    // Sizes are reported in bytes: "VmRSS: 1024 kB" becomes 1048576. A line whose value is not a
    // number followed by "kB" is passed over.
    if (key.rfind("Vm", 0) == 0 && (value >> n >> unit) && unit == "kB") process[key] = n * 1024;
    if (key == "Threads" && (value >> n)) process[key] = n;
  }
  ResJSON(c, 200, nlohmann::json{{"process", process}, {"allocator", AllocatorStats()}});
}

void Index(Context& c, const std::string& base) {
  std::string out = "<html><head><title>profiling</title></head><body><ul>\n";
  for (const char* item : {"profile?seconds=30", "heap?seconds=10", "threads", "memstats"}) {
    // The links are built from the registered base path, so they still work when it changes; the
    // item names must match the routes in RegisterProfiling.
    out += fmt::format("<li><a href=\"{0}/{1}\">{1}</a></li>\n", base, item);
  }
  c.Write(200, "text/html; charset=utf-8", out + "</ul></body></html>\n");
}

}  // namespace

void RegisterProfiling(Engine& engine, const std::string& base) {
  engine.HandleBare("GET", base, [base](Context& c) { Index(c, base); });
  engine.HandleBare("GET", base + "/profile", CpuProfile);
  engine.HandleBare("GET", base + "/heap", HeapProfile);
  engine.HandleBare("GET", base + "/threads", Threads);
  engine.HandleBare("GET", base + "/memstats", MemStats);
}

}  // namespace http
