// Log texts of the client's settings.
#include "apiclient/describe.h"

#include <fmt/format.h>

namespace apiclient {

// Renders client settings as one line of log text, with GoMap supplying the metadata parts of
// Describe.
std::string GoMap(const config::TextMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string Describe(const config::APISection& cfg) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, s] : cfg.Services) {
    if (!first) services += ' ';
    first = false;
    services += fmt::format("{}:{{Metadata:{}}}", name, GoMap(s.Metadata));
  }
  services += "]";
  // Doubled braces print as single ones. SK shows six asterisks whatever its length and nothing
  // when empty, so a log still tells set from unset.
  return fmt::format("{{Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} SK:{} Timeout:{}}}",
                     GoMap(cfg.Metadata), services, cfg.Type, cfg.ProjectId, cfg.AK,
                     cfg.SK.empty() ? "" : "******", cfg.Timeout);
}

}  // namespace apiclient
