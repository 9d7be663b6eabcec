// driver-sim: simulated driver processes for tests and benchmarks. Parses the command line,
// runs the fleet of identities until SIGINT/SIGTERM or the given duration, then stops.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "driverlink/channel.h"
#include "tools/driver-sim/fleet.h"

namespace {

// "{}" in a field becomes the identity's index; several identities without it in the service id
// get "-<index>" appended so that every id differs.
std::string Expand(std::string text, int index, bool suffix) {
  // Only the first "{}" is replaced, and a text that has one never gets the suffix. With index 2,
  // "svc-{}-a" becomes "svc-2-a"; "service" becomes "service-2" when `suffix` is set and stays as
  // it is otherwise.
  auto pos = text.find("{}");
  if (pos != std::string::npos) return text.replace(pos, 2, std::to_string(index));
  return suffix ? text + "-" + std::to_string(index) : text;
}

// "KIND=VALUE" with KIND a stream name or "all"; calls `apply` for each stream named.
std::string ForStreams(
    const std::string& setting,
    const std::function<std::string(driverlink::Stream, const std::string&)>& apply) {
  // The split is at the first '=', so the value may contain more of them: "run=raw:a=b" gives kind
  // "run" and value "raw:a=b".
  auto eq = setting.find('=');
  if (eq == std::string::npos) return "\"" + setting + "\" is not KIND=VALUE";
  std::string kind = setting.substr(0, eq), value = setting.substr(eq + 1);
  std::vector<driverlink::Stream> streams;
  if (kind == "all") {
    streams.assign(driverlink::kAllStreams.begin(), driverlink::kAllStreams.end());
  } else if (auto s = driverlink::ParseStream(kind)) {
    streams.push_back(*s);
  } else {
    return "unknown stream \"" + kind + "\"";
  }
  // The first error ends the loop, leaving the streams before it already changed. The callers in
  // main exit on any error, so a half-applied setting never reaches the fleet.
  for (auto s : streams) {
    if (auto err = apply(s, value); !err.empty()) return err;
  }
  // An empty string means success; any other text is the message to print.
  return "";
}

}  // namespace

// Works in phases whose order matters: parse the command line, turn its texts into FleetOptions,
// block the signals, then build and start the fleet. A setting that is refused after parsing ends
// the process with code 2 before any fleet exists; a normal stop returns 0.
int main(int argc, char** argv) {
  CLI::App app{"driver-sim: simulated driver processes speaking the driver link"};
  sim::FleetOptions opts;
  // A template for the identities: the options below overwrite its fields, and the loop over
  // `count` expands it once per identity.
  driverlink::Identity base{"project", "driver", "driver", "service"};
  int count = 1;
  std::string streams = "all";
  // Kept as plain text while parsing. They are interpreted further down in a fixed order, so the
  // order in which different options appear on the command line makes no difference.
  std::vector<std::string> on, fail_first, delay, metadata, events, logs, updates;
  int health_ms = 5000, reconnect_ms = 0;
  double duration = 0;

  app.add_option("-t,--target", opts.target, "host:port of the service")->required();
  app.add_option("--project", base.project_id, "project id")->capture_default_str();
  app.add_option("--driver-id", base.driver_id, "driver type")->capture_default_str();
  app.add_option("--driver-name", base.driver_name, "driver display name")->capture_default_str();
  app.add_option("--service-id", base.service_id, "service id (\"{}\": the identity's index)")
      ->capture_default_str();
  app.add_option("-n,--count", count, "number of driver identities")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--streams", streams,
                 "streams to open: all, or a comma list of schema,start,"
                 "run,writeTag,batchRun,debug")
      ->capture_default_str();
  app.add_option("--on", on,
                 "KIND=ACTION: echo, request, result:<JSON>, error:<code>:<text>, "
                 "raw:<text>, raw-file:<path>, none, close, cancel (KIND: a stream or all)");
  app.add_option("--fail-first", fail_first,
                 "KIND=N:<code>:<text>: the first N requests of the stream (over all identities) "
                 "answer error:<code>:<text>, later ones by --on (KIND: a stream or all)");
  app.add_option("--delay", delay, "KIND=MS: answer after MS milliseconds");
  app.add_option("--health-interval", health_ms, "ms between health checks; 0: none")
      ->capture_default_str();
  app.add_option("--event", events, "Event document to report once connected (JSON)");
  app.add_option("--command-log", logs, "CommandLog document to report once connected (JSON)");
  app.add_option("--update-table-data", updates, "UpdateTableData document to report (JSON)");
  app.add_option("--report-project", opts.report_project, "project of reports (default: own)");
  app.add_option("--reconnect", reconnect_ms,
                 "ms before reopening all streams after one ended; "
                 "0: never")
      ->capture_default_str();
  app.add_option("--channels", opts.channels, "connections to spread the identities over")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--metadata", metadata, "KEY=VALUE sent as is instead of the identity");
  driverlink::ChannelSecurity security;
  app.add_option("--tls-ca", security.ca_file,
                 "PEM CA file: connect with TLS, checking the service");
  app.add_option("--tls-cert", security.cert_file, "PEM client certificate (with --tls-key)");
  app.add_option("--tls-key", security.key_file, "PEM key of the client certificate");
  app.add_option("--tls-server-name", security.server_name,
                 "name the service's certificate must carry (default: the target's host)");
  app.add_flag("-q,--quiet", opts.quiet, "no line per request or per unchanged health answer");
  app.add_option("--duration", duration, "seconds to run; 0: until SIGINT or SIGTERM");
  // The macro returns from main on a bad command line and on --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  auto fail = [&](const std::string& err) {
    std::fprintf(stderr, "driver-sim: %s\n", err.c_str());
    return 2;
  };
  // The test asks whether making the credentials succeeded, not whether the pointer is set: a null
  // pointer is a valid result and means plain connections.
  auto credentials = driverlink::MakeCredentials(security);
  if (!credentials) return fail(credentials.error());
  opts.credentials = *credentials;
  opts.server_name = security.server_name;
  if (streams != "all") {
    // The options start out with all streams, so the list has to be emptied before the named ones
    // are added. Names keep their given order.
    opts.streams.clear();
    for (const auto& name : CLI::detail::split(streams, ',')) {
      auto s = driverlink::ParseStream(name);
      if (!s) return fail("unknown stream \"" + name + "\"");
      opts.streams.push_back(*s);
    }
  }
  // Schema answers must be JSON strings: by default the schema stream answers "{}" as one.
  opts.behaviours[static_cast<size_t>(driverlink::Stream::kSchema)] =
      *sim::ParseAction(R"(result:"{}")");
  // Runs after the schema default is set, so a setting for schema or all replaces it. Later
  // settings win: "all=none" followed by "run=echo" leaves run with echo and the other streams
  // with none.
  for (const auto& setting : on) {
    auto err = ForStreams(setting, [&](driverlink::Stream s, const std::string& v) -> std::string {
      auto b = sim::ParseAction(v);
      if (!b) return b.error();
      // ParseAction returns a whole Behaviour, so assigning it would also overwrite the stream's
      // delay; the delay is saved and put back to change the action alone.
      auto keep = opts.behaviours[static_cast<size_t>(s)].delay;
      opts.behaviours[static_cast<size_t>(s)] = *b;
      opts.behaviours[static_cast<size_t>(s)].delay = keep;
      return "";
    });
    if (!err.empty()) return fail(err);
  }
  for (const auto& setting : fail_first) {
    auto err = ForStreams(setting, [&](driverlink::Stream s, const std::string& v) -> std::string {
      auto f = sim::ParseFailFirst(v);
      if (!f) return f.error();
      opts.fail_first[static_cast<size_t>(s)] = *f;
      return "";
    });
    if (!err.empty()) return fail(err);
  }
  // Comes after the --on loop and touches the delay alone, so "run=250" makes run wait 250 ms
  // whatever its action is.
  for (const auto& setting : delay) {
    auto err = ForStreams(setting, [&](driverlink::Stream s, const std::string& v) -> std::string {
      try {
        // std::stol throws both for text that does not start with a number and for one out of
        // range; the handler turns either into an ordinary error message.
        opts.behaviours[static_cast<size_t>(s)].delay = std::chrono::milliseconds(std::stol(v));
      } catch (const std::exception&) {
        return "delay \"" + v + "\" is not a number of milliseconds";
      }
      return "";
    });
    if (!err.empty()) return fail(err);
  }
  // The optional is filled only when the option was given. Left empty, it makes the fleet send the
  // metadata of each identity.
  if (!metadata.empty()) {
    opts.metadata.emplace();
    for (const auto& kv : metadata) {
      // As with the stream settings, the first '=' separates: "a=b=c" is key "a" with value "b=c".
      auto eq = kv.find('=');
      if (eq == std::string::npos) return fail("metadata \"" + kv + "\" is not KEY=VALUE");
      opts.metadata->emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  using Report = driverlink::DriverClient::Report;
  // Reports are queued by type: events first, then command logs, then table updates, each group in
  // command-line order.
  for (const auto& d : events) opts.reports.emplace_back(Report::kEvent, d);
  for (const auto& d : logs) opts.reports.emplace_back(Report::kCommandLog, d);
  for (const auto& d : updates) opts.reports.emplace_back(Report::kUpdateTableData, d);
  opts.health_interval = std::chrono::milliseconds(health_ms);
  opts.reconnect = std::chrono::milliseconds(reconnect_ms);
  // With a count of 3 and the default names, the service ids are service-0, service-1 and
  // service-2, while project, driver id and driver name stay the same for all. With a count of 1
  // the service id gets no suffix.
  for (int i = 0; i < count; ++i) {
    opts.identities.push_back({Expand(base.project_id, i, false), Expand(base.driver_id, i, false),
                               Expand(base.driver_name, i, false),
                               Expand(base.service_id, i, count > 1)});
  }

  // Signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t stop;
  // A new thread inherits the signal mask of its creator. A thread started before this block could
  // take SIGINT or SIGTERM itself, and the default action would kill the process without
  // Fleet::Stop.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  sim::Fleet fleet(std::move(opts));
  fleet.Start();
  // Counted from the end of Start on the steady clock, so changes of the system time do not
  // matter. Fractions such as 1.5 seconds work.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
  while (true) {
    // A wait of 200 ms, which is also about how late the end of the duration can be noticed. A
    // signal ends the wait at once.
    timespec tick{0, 200 * 1000 * 1000};
    // The result is the signal number, or -1 on a timeout or an interruption; in the latter cases
    // the loop just goes on.
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    if (duration > 0 && std::chrono::steady_clock::now() >= until) break;
  }
  fleet.Stop();
  sim::PrintLine("stopped");
  return 0;
}
