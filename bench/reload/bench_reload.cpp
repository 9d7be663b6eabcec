// bench_reload: Reload of one group whose 100 "node" instances are connected (one driver-sim
// process running 100 identities) over 1,000 tables of 10 records each, served by platform-sim.
// Each round times Reload from its call until every instance acknowledged its document (Reload
// returns only then), the CPU time this process (the service side) spent on it, and the number
// of platform table reads it made (one per reload is the target, not one per instance).
//
//   eval "$(scripts/test-env.sh start)"; build/bench/reload/bench_reload [rounds, default 5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "bench/events/child.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/grpc/provider.h"
#include "service/app/grpc_server.h"
#include "service/cron/cron.h"
#include "service/store/db.h"
#include "service/util/ids.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measures how long one Reload takes to reach a group of connected driver instances, and what it
// costs this process. The service runs in-process on a temporary SQLite store, while platform-sim
// and driver-sim run as child processes. Setup follows the dependencies: fixture, platform,
// client, store rows, gRPC server, then the simulated drivers. Each round takes readings of the
// clock, the CPU time and the platform's call record around one Reload, and the medians are
// printed at the end.
constexpr int kInstances = 100;
constexpr int kTables = 1000;
constexpr int kRecords = 10;
constexpr char kProject[] = "bench";
constexpr char kGroup[] = "bench-group";
constexpr char kType[] = "modbus";

// Leaves through std::exit, which does not destroy main's locals or reach its remove_all, so the
// fixture, store and call record stay in the temporary directory after a failure.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') Die(fmt::format("{} is not set: run scripts/test-env.sh", name));
  return v;
}

// Each table's schema carries the shared device settings and 20 tags, while a record adds only its
// own "slave" number from 0 to 9. In all that makes 1,000 tables and 10,000 records, with ids such
// as r7-3 for record 3 of table 7.
Json Fixture() {
  Json device = {{"driver", kType},
                 {"groupId", kGroup},
                 {"settings", {{"host", "10.0.0.1"}, {"port", 502}}},
                 {"tags", Json::array()}};
  for (int t = 0; t < 20; ++t)
    device["tags"].push_back({{"id", fmt::format("tag{}", t)}, {"addr", t}});
  Json tables = Json::object();
  for (int t = 0; t < kTables; ++t) {
    Json records = Json::array();
    for (int r = 0; r < kRecords; ++r) {
      records.push_back({{"id", fmt::format("r{}-{}", t, r)},
                         {"name", fmt::format("泵 {}-{}", t, r)},
                         {"device", {{"settings", {{"slave", r}}}}}});
    }
    tables[fmt::format("table{:04}", t)] = {{"schema", {{"device", device}}}, {"records", records}};
  }
  // The key pair and type must equal those in main's api_cfg, because the platform is told to
  // require a token.
  return {{"accessKeys", {{{"ak", "ak-bench"}, {"sk", "sk-bench"}, {"type", "tenant"}}}},
          {"requireToken", true},
          {"tables", tables}};
}

// Counts over the whole record file, which keeps growing, so a round's own reads are the
// difference between two calls.
size_t TableReads(const std::string& record_path) {
  std::ifstream in(record_path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("QueryDeviceByDriverAndGroup") != std::string::npos) ++n;
  }
  return n;
}

// User plus system time over all threads of this process, so it can exceed the wall time.
// RUSAGE_SELF leaves out the child processes, which keeps the simulators' work out of the figure.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void AddInstances(model::DriverInstance& store, const base::Context& ctx) {
  // Starts at -1 for one extra row, the "head" in cluster mode; 0 to 99 become node-0 to node-99.
  // These ids have to match the "node-{}" pattern given to driver-sim.
  for (int i = -1; i < kInstances; ++i) {
    entity::DriverInstance r;
    r.id = i < 0 ? "head" : fmt::format("node-{}", i);
    r.name = r.id;
    r.groupId = kGroup;
    r.driverType = kType;
    r.runMode = i < 0 ? "cluster" : "node";
    r.disable = false;
    r.distributed = "average";
    r.device = R"({"host":"10.0.0.1","port":502})";
    auto st = store.Create(ctx, kProject, &r);
    if (!st) Die("instance: " + st.error().Text());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, since the medians index into the results; text that is not a number reads
  // as 0 and so gives 1.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto ctx = base::Context::Background();
  // A fresh tag for every run names the directory and goes into the metadata of both platform-sim
  // and the client, which tells this run's platform apart from others registered in the same etcd.
  std::string tag = "bench" + util::NewObjectID().substr(16);
  auto dir = std::filesystem::temp_directory_path() / ("bench_reload_" + tag);
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // platform-sim starts and reads it.
  std::ofstream(dir / "fixture.json") << Fixture().dump();
  std::string record = (dir / "calls.jsonl").string();
  benchevents::Child platform({PLATFORM_SIM_PATH, "--fixture", (dir / "fixture.json").string(),
                               "--etcd", Env("DRIVER_TEST_ETCD_ENDPOINT"), "--metadata",
                               "sim=" + tag, "--record", record, "--name", "spm", "--name",
                               "core"});
  if (!platform.WaitForPrefix("platform-sim listening on", 20s)) Die("platform-sim did not start");

  auto etcd = etcd::Client::New(etcd::Settings{{Env("DRIVER_TEST_ETCD_ENDPOINT")}, 10, "", ""});
  if (!etcd) Die("etcd: " + etcd.error().Text());
  config::APISection api_cfg;
  api_cfg.Metadata = {{"sim", tag}};
  api_cfg.Type = "tenant";
  api_cfg.AK = "ak-bench";
  api_cfg.SK = "sk-bench";
  api_cfg.Timeout = 60;
  auto api = apiclient::NewClient(*etcd, api_cfg);
  if (!api) Die("platform client: " + api.error().Text());
  store::Settings db_cfg;
  db_cfg.DBType = "sqlite3";
  db_cfg.Sqlite3.Path = (dir / "store.db").string();
  auto db = store::NewDB(db_cfg);
  if (!db) Die("store: " + db.error().Text());
  auto instances = std::make_shared<model::DriverInstance>(db->db, nullptr, api->first);
  AddInstances(*instances, ctx);

  bll::DriverDeps deps;
  deps.InstanceBase = std::make_shared<bll::DriverInstanceBase>(instances, api->first,
                                                                bll::DriverInstanceSettings{});
  deps.API = api->first;
  deps.Cron = std::make_shared<cron::CustomCron>();
  // No background executor: connecting drivers set off no reloads of their own, so each round
  // measures exactly one Reload.
  auto driver = std::make_shared<bll::Driver>(bll::DriverSettings{}, deps);
  auto provider = std::make_shared<provider::DriverProvider>(
      provider::ProviderDeps{driver, nullptr, nullptr}, std::make_shared<grpcmw::UnaryChain>());
  // Port 0 picks a free port, so server.Port() is read only after Start, when driver-sim's target
  // is put together.
  app::GrpcServer server({"127.0.0.1", 0, 0},
                         [provider](grpc::ServerBuilder& b) { b.RegisterService(provider.get()); });
  if (auto st = server.Start(); !st) Die("server: " + st.error().Text());

  // One process plays all the instances and answers each "start" with a null result. Health
  // messages are switched off, so they add nothing to the CPU time measured here.
  benchevents::Child sims({DRIVER_SIM_PATH, "--target", fmt::format("127.0.0.1:{}", server.Port()),
                           "--project", kProject, "--driver-id", kType, "--service-id", "node-{}",
                           "-n", std::to_string(kInstances), "--streams", "start", "--on",
                           "start=result:null", "--health-interval", "0", "--quiet"});
  for (int i = 0; i < kInstances; ++i) {
    if (!sims.WaitForPrefix(fmt::format("ready node-{}", i), 30s)) Die("driver-sim not ready");
  }

  std::printf("reload of %d connected instances, %d tables x %d records (%d rounds)\n", kInstances,
              kTables, kRecords, rounds);
  std::vector<double> walls, cpus;
  for (int r = 0; r < rounds; ++r) {
    // The record file is read before the clocks start and again after they stop, so scanning it
    // counts towards neither figure.
    size_t reads = TableReads(record);
    double cpu = CpuSeconds();
    auto begun = Clock::now();
    // The 60 seconds are set anew for each round; a Reload that fails ends the benchmark instead
    // of adding a short time to the medians.
    auto st = driver->Reload(ctx.WithTimeout(60s), "", kProject, kGroup);
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    double used = (CpuSeconds() - cpu) * 1000;
    if (!st) Die("reload: " + st.error().Text());
    size_t calls = TableReads(record) - reads;
    std::printf(
        "round %d: %.1f ms to every acknowledgement, %.1f ms service CPU, %zu table read(s)\n",
        r + 1, wall, used, calls);
    walls.push_back(wall);
    cpus.push_back(used);
  }
  // Wall and CPU times are sorted separately, so the two medians may come from different rounds.
  // With 5 rounds the third value is taken; with 4 it is also the third, the upper of the middle
  // two.
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("median: %.1f ms wall, %.1f ms service CPU\n", walls[walls.size() / 2],
              cpus[cpus.size() / 2]);
  // The server stops first, so no call arrives while the client and store are closed. The store is
  // closed before the directory goes, because its database file lies in there.
  server.Stop(0s);
  deps.Cron->Stop();
  api->second();
  db->cleanup();
  std::filesystem::remove_all(dir);
  return 0;
}
