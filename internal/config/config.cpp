// Loading and printing of the process-wide configuration C.
#include "internal/config/config.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "logger/plain.h"
#include "service/config/encode.h"
#include "service/config/scan.h"

namespace config {
namespace {

Config& Mutable() {
  static Config config;
  return config;
}

// The characters that could end an embedding HTML element, escaped as JSON allows; they can
// only occur inside string literals of a dumped JSON text.
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const Config& C() { return Mutable(); }

void ApplyLimitDefaults(LimitsSection& l) {
  auto fill = [](int64_t& v, int64_t def) {
    if (v <= 0) v = def;
  };
  fill(l.JSONMaxDepth, kDefaultJSONMaxDepth);
  fill(l.StreamQueueBytes, kDefaultStreamQueueBytes);
  fill(l.MaxServices, kDefaultMaxServices);
  fill(l.ScriptMemoryMiB, kDefaultScriptMemoryMiB);
  fill(l.ScriptInterpreters, kDefaultScriptInterpreters);
  fill(l.MaxRetry, kDefaultMaxRetry);
  fill(l.BatchMaxRecords, kDefaultBatchMaxRecords);
  fill(l.BatchInFlight, kDefaultBatchInFlight);
  fill(l.BatchInFlightTotal, kDefaultBatchInFlightTotal);
}

void ApplyExecutorDefaults(ExecutorsSection& e) {
  auto fill = [](RoadSection& road, RoadSection def) {
    if (road.Threads <= 0) road.Threads = def.Threads;
    if (road.Queue <= 0) road.Queue = def.Queue;
  };
  fill(e.HTTP, kDefaultHTTPRoad);
  fill(e.Admission, kDefaultAdmissionRoad);
  fill(e.Reload, kDefaultReloadRoad);
  fill(e.Command, kDefaultCommandRoad);
  fill(e.Batch, kDefaultBatchRoad);
  fill(e.Flow, kDefaultFlowRoad);
}

errors::Result<Config> Load(const std::string& path, SettingsStore& store) {
  Config cfg;
  if (auto st = ScanFile(path, cfg, store); !st) return errors::Fail(st.error());
  // The etcd pass runs only for endpoints that the file and the environment configured.
  if (!cfg.App.Etcd.Endpoints.empty()) {
    auto st = Scan(path, cfg.App.EtcdConfig, ToEtcdSettings(cfg.App.Etcd), cfg, store);
    if (!st) return errors::Fail(st.error());
  }
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeout;
  ApplyLimitDefaults(cfg.Limits);
  ApplyExecutorDefaults(cfg.Executors);
  return cfg;
}

void MustLoad(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&path] {
    auto cfg = Load(path);
    if (!cfg) {
      logger::PrintPlain(cfg.error().Text());
      std::exit(1);
    }
    Mutable() = std::move(*cfg);
  });
}

void PrintWithJSON(const Config& cfg, std::ostream& out) {
  if (!cfg.App.PrintConfig) return;
  std::string text;
  try {
    // Invalid UTF-8 in a value is replaced rather than failing the whole print.
    text = ToJSON(cfg, /*maskSecrets=*/true)
               .dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    out << "[CONFIG] JSON marshal error: " << e.what() << '\n';
    return;
  }
  out << EscapeHTML(text) << '\n';
  out.flush();
}

void PrintWithJSON() { PrintWithJSON(C(), std::cout); }

}  // namespace config
