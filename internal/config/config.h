// Config: the service's configuration record, and C, its process-wide instance. MustLoad fills C
// once at start from the configuration file, the process environment and etcd; afterwards C is
// only read.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "errors/error.h"
#include "service/config/app.h"
#include "service/config/settings_store.h"

namespace config {

// The operation backend that offers driver packages. An empty Schema means "http", an empty
// Host the backend's default address on the platform network (port 10088); the callers apply
// these defaults.
struct OperationSection {
  std::string Schema;
  std::string Host;
  std::string SigningKey;  // PEM text of the PKCS#1 RSA key that signs backend requests
  std::string PlainText;   // the text whose signature every backend request carries
};

struct ServiceSection {
  bool CloseLogWithService = false;  // no platform log entry for requests of type "service"
  bool CloseDriverInstruct = false;  // no instruct records, relations or instruct-log lines
};

// Bounds on what peers and scripts may make the service hold. A value of 0 (or absent) takes the
// default given here.
struct LimitsSection {
  int64_t JSONMaxDepth = 0;        // nesting of any outside JSON document; default 128
  int64_t StreamQueueBytes = 0;    // bytes queued for sending on one driver stream; 32 MiB
  int64_t MaxServices = 0;         // connected driver services in the registry; 20000
  int64_t ScriptMemoryMiB = 0;     // memory one script may hold, engine heap included; 256
  int64_t ScriptInterpreters = 0;  // interpreters kept in the cache; 256
  int64_t MaxRetry = 0;            // retries of one command; larger values are clamped; 100
  int64_t BatchMaxRecords = 0;     // records of one batch run; larger batches are refused; 100000
  int64_t BatchInFlight = 0;       // records of one batch sent to drivers at once; 32
  int64_t BatchInFlightTotal = 0;  // records of all batches sent to drivers at once; 256
};

inline constexpr int64_t kDefaultJSONMaxDepth = 128;
inline constexpr int64_t kDefaultStreamQueueBytes = 32ll << 20;
inline constexpr int64_t kDefaultMaxServices = 20000;
inline constexpr int64_t kDefaultScriptMemoryMiB = 256;
inline constexpr int64_t kDefaultScriptInterpreters = 256;
inline constexpr int64_t kDefaultMaxRetry = 100;
inline constexpr int64_t kDefaultBatchMaxRecords = 100000;
inline constexpr int64_t kDefaultBatchInFlight = 32;
inline constexpr int64_t kDefaultBatchInFlightTotal = 256;

// One road's executor: its worker threads and the tasks that may wait for them. 0 (or absent)
// takes the road's default.
struct RoadSection {
  int64_t Threads = 0;
  int64_t Queue = 0;
};

// The executors of the roads work takes (see the README's table of threads). Each road has its
// own threads and queue bound, so that a flood on one road is refused there and never delays
// another.
struct ExecutorsSection {
  RoadSection HTTP;       // REST request handlers; 64 threads, 4096 waiting
  RoadSection Admission;  // start-stream admission (the instance lookup); 4, 1024
  RoadSection Reload;     // group reloads (instances, tables, documents); 4, 256
  RoadSection Command;    // command, tag and debug continuations and exit actions; 64, 4096
  RoadSection Batch;      // records of batch runs; 16, 1024
  RoadSection Flow;       // event flow triggers; 4, 10000
};

inline constexpr RoadSection kDefaultHTTPRoad{64, 4096};
inline constexpr RoadSection kDefaultAdmissionRoad{4, 1024};
inline constexpr RoadSection kDefaultReloadRoad{4, 256};
inline constexpr RoadSection kDefaultCommandRoad{64, 4096};
inline constexpr RoadSection kDefaultBatchRoad{16, 1024};
inline constexpr RoadSection kDefaultFlowRoad{4, 10000};

struct Config {
  ::config::App App;
  OperationSection Operation;
  int64_t Timeout = 0;  // seconds one automatic reload run may take; 0 after loading becomes 60
  ServiceSection Service;
  LimitsSection Limits;
  ExecutorsSection Executors;
};

inline constexpr int64_t kDefaultTimeout = 60;

template <typename V>
void Fields(V& v, OperationSection& s) {
  v("Schema", s.Schema);
  v("Host", s.Host);
  v("SigningKey", s.SigningKey);
  v("PlainText", s.PlainText);
}

template <typename V>
void Fields(V& v, ServiceSection& s) {
  v("CloseLogWithService", s.CloseLogWithService);
  v("CloseDriverInstruct", s.CloseDriverInstruct);
}

template <typename V>
void Fields(V& v, LimitsSection& s) {
  v("JSONMaxDepth", s.JSONMaxDepth);
  v("StreamQueueBytes", s.StreamQueueBytes);
  v("MaxServices", s.MaxServices);
  v("ScriptMemoryMiB", s.ScriptMemoryMiB);
  v("ScriptInterpreters", s.ScriptInterpreters);
  v("MaxRetry", s.MaxRetry);
  v("BatchMaxRecords", s.BatchMaxRecords);
  v("BatchInFlight", s.BatchInFlight);
  v("BatchInFlightTotal", s.BatchInFlightTotal);
}

template <typename V>
void Fields(V& v, RoadSection& s) {
  v("Threads", s.Threads);
  v("Queue", s.Queue);
}

template <typename V>
void Fields(V& v, ExecutorsSection& s) {
  v("HTTP", s.HTTP);
  v("Admission", s.Admission);
  v("Reload", s.Reload);
  v("Command", s.Command);
  v("Batch", s.Batch);
  v("Flow", s.Flow);
}

template <typename V>
void Fields(V& v, Config& c) {
  v("App", c.App);
  v("Operation", c.Operation);
  v("Timeout", c.Timeout);
  v("Service", c.Service);
  v("Limits", c.Limits);
  v("Executors", c.Executors);
}

// Replaces every limit that is 0 or negative by its default.
void ApplyLimitDefaults(LimitsSection& limits);
// Replaces every road size that is 0 or negative by the road's default.
void ApplyExecutorDefaults(ExecutorsSection& executors);

// The process-wide configuration: all defaults until MustLoad has run.
const Config& C();

// Loads the configuration from `path` (a file or a directory of files) and the environment,
// then, when App.Etcd.Endpoints is not empty, from the etcd keys under App.EtcdConfig; merges
// into `store`; a Timeout of 0 becomes 60. A failure carries the text MustLoad prints.
errors::Result<Config> Load(const std::string& path, SettingsStore& store = ProcessSettings());

// Loads C with Load. Runs once per process, also when called from several threads at once;
// later calls do nothing. On failure prints the error through the plain process log and ends
// the process with exit status 1.
void MustLoad(const std::string& path);

// When cfg.App.PrintConfig is set, writes `cfg` as JSON (one-space indent, secrets masked) and a
// line break to `out`, or "[CONFIG] JSON marshal error: " and the cause when it cannot be written.
void PrintWithJSON(const Config& cfg, std::ostream& out);

// PrintWithJSON of C to standard output.
void PrintWithJSON();

}  // namespace config
