// Flow start and start timestamps.
#include "internal/flow/start.h"

#include <atomic>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "service/metrics/registry.h"

namespace flow {
namespace {

// Builds the arguments of one flow start, sends them to the engine and counts the outcome.
// StartFlow wraps StartFlowUncounted so that starts which fail before the engine call are counted
// as well. StartTimestamp takes its sub-millisecond digits from the one StampSeed of the process,
// whose counter moves on with each stamp, so starts within the same millisecond can be told apart;
// FormatRFC3339Nano writes the result as text.
struct StampSeed {
  int64_t offset_ns;              // per process: (random byte % 99) * 10000
  std::atomic<uint32_t> counter;  // starts at a random value
};

StampSeed& Seed() {
  static StampSeed seed = [] {
    std::random_device rd;
    // The offset lies between 0 and 980000 ns: a random byte of 200 gives 200 % 99 = 2, hence
    // 20000 ns.
    return StampSeed{static_cast<int64_t>(rd() % 256 % 99) * 10000, rd()};
  }();
  return seed;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string base = util::FormatRFC3339(secs);
  // Returning here also guarantees that the trimming loop below meets a digit other than zero and
  // stops.
  if (nanos == 0) return base;
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
  // becomes "005000000" and is trimmed to "005".
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  // The zone ("Z" or "+hh:mm") follows the 19 characters of date and time.
  return base.substr(0, 19) + "." + frac + base.substr(19);
}

std::string StartTimestamp(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Relaxed order is enough, since only the number itself matters and the atomic add hands each
  // caller its own.
  uint32_t n = Seed().counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // Offset and counter add up to at most 980000 + 9998 = 989998 ns, so the stamp stays within its
  // millisecond. With offset 20000 and n = 12345, the counter part is 2346 and the last six digits
  // read 022346.
  ns = ns - ns % 1000000 + Seed().offset_ns + static_cast<int64_t>(n % 9999);
  return FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns)));
}

namespace {

errors::Status StartFlowUncounted(apiclient::Client& client, const nlohmann::json& publish_flow,
                                  const std::string& project, const std::string& kind,
                                  const std::string& flow_id, const nlohmann::json& variables,
                                  const nlohmann::json& settings) {
  if (publish_flow.is_null()) return errors::Fail(errors::Error::New("流程配置为空"));
  std::string definition;
  try {
    definition = base::WriteJSON(publish_flow);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Newf("流程配置序列化错误,{}", e.what()));
  }
  nlohmann::json config;
  if (auto st = base::CopyByJson(&settings, &config); !st) return st;
  nlohmann::json vars = {{"#project", project},
                         {"#startTimestamp", StartTimestamp(std::chrono::system_clock::now())},
                         {flow_id, variables}};
  nlohmann::json element = {{"id", flow_id}, {"type", kind}, {"_config", config}};
  // The background context keeps the caller's cancellation or deadline from cutting off the engine
  // call.
  auto run = client.Run(base::Context::Background(), project, definition,
                        base::WriteJSON(element), vars);
  if (!run) return errors::Fail(errors::Error::New("流程触发失败:" + run.error().Text()));
  return {};
}

// driver_flow_starts_total{kind,outcome}.
void CountFlowStart(const std::string& kind, bool ok) {
  static auto& starts = metrics::Default().AddCounter(
      "driver_flow_starts_total", "Flow starts, by trigger kind and outcome (ok or error).",
      {"kind", "outcome"});
  // Kinds outside the two constants share one label, which bounds the number of series; a new kind
  // must be added here to be counted under its own name.
  const char* label = kind == kKindCommand || kind == kKindDriverEvent ? kind.c_str() : "other";
  starts.With({label, ok ? "ok" : "error"}).Inc();
}

}  // namespace

errors::Status StartFlow(apiclient::Client& client, const nlohmann::json& publish_flow,
                         const std::string& project, const std::string& kind,
                         const std::string& flow_id, const nlohmann::json& variables,
                         const nlohmann::json& settings) {
  auto st =
      StartFlowUncounted(client, publish_flow, project, kind, flow_id, variables, settings);
  CountFlowStart(kind, st.has_value());
  return st;
}

}  // namespace flow
