// bench_events: driver `Event` reports stored per second, next to a raw insert loop of the same
// rows (the store's own Create, one row after the other on one thread), measured alternately in
// one run, on SQLite and on PostgreSQL. Target: reports >= 70% of the raw loop.
//
// The service side runs in this process as the service builds it: the gRPC server with the
// provider over the real event business object (store, platform client to a platform-sim child,
// Redis, a flow executor). The reports come from bench_events_client children, each keeping
// calls in flight on its own channel. A report is acknowledged only once its row is stored; the
// run checks that the table holds at least every acknowledged report.
//
// Needs the servers of scripts/test-env.sh (DRIVER_TEST_* variables).
//   bench_events [--seconds S] [--rounds N] [--clients C] [--in-flight I] [--only sqlite3|postgres]
//                [--parts on]   (first: the rates of the handler's pieces, without gRPC)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/events/child.h"
#include "bench/events/world.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 4;
  int rounds = 3;
  int clients = 4;
  int in_flight = 32;
  std::string only;
  bool parts = false;
};

// Rows per second of the store's Create in a loop on this thread.
double RawRate(benchevents::World& w, double seconds) {
  auto ctx = base::Context::Background();
  long n = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    auto r = w.db->Create(ctx, w.project, "driver_event", w.Row(n++));
    if (!r) {
      std::fprintf(stderr, "raw insert: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Reports acknowledged per second by `clients` children; checks the rows against the acks. With
// `bare` the children report to a server that acknowledges at once and stores nothing.
double EventRate(benchevents::World& w, const Options& o, bool bare = false) {
  int64_t before = w.Rows();
  std::vector<std::unique_ptr<benchevents::Child>> children;
  for (int i = 0; i < o.clients; ++i) {
    children.push_back(std::make_unique<benchevents::Child>(std::vector<std::string>{
        EVENT_CLIENT_PATH, bare ? w.BareTarget() : w.Target(), w.project, benchevents::kTable,
        fmt::format("{}", o.seconds), std::to_string(o.in_flight)}));
  }
  for (auto& c : children) {
    if (!c->WaitForPrefix("ready", 20s)) {
      std::fprintf(stderr, "a client did not start\n");
      std::exit(1);
    }
  }
  long acked = 0, failed = 0;
  std::string error;
  for (auto& c : children) {
    auto line = c->WaitForPrefix("acked ", std::chrono::milliseconds(long(o.seconds * 1000) + 60000));
    if (!line) {
      std::fprintf(stderr, "a client did not finish\n");
      std::exit(1);
    }
    long a = 0, f = 0;
    char text[512] = {0};
    std::sscanf(line->c_str(), "acked %ld failed %ld first-error %511[^\n]", &a, &f, text);
    acked += a;
    failed += f;
    if (error.empty()) error = text;
  }
  int64_t stored = w.Rows() - before;
  if (failed > 0) std::fprintf(stderr, "%ld reports failed, first: %s\n", failed, error.c_str());
  if (!bare && stored < acked) {
    std::fprintf(stderr, "LOST: %ld reports acknowledged, %lld rows stored\n", acked,
                 static_cast<long long>(stored));
    std::exit(1);
  }
  // Let the flow triggers of the round finish before the next measurement.
  w.DrainFlows();
  return acked / o.seconds;
}

// Calls per second of `fn` from `threads` threads for `seconds`.
double Parallel(int threads, double seconds, const std::function<bool(long)>& fn) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (long i = t; !stop.load(std::memory_order_relaxed); i += threads) {
        if (!fn(i)) {
          std::fprintf(stderr, "a call failed\n");
          std::exit(1);
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// What one report costs, piece by piece, with as many callers as reports in flight: the schema
// read from the platform, the store's Create, and the whole handler without gRPC.
void Parts(const char* name, benchevents::World& w, benchevents::Platform& p, const Options& o) {
  auto ctx = base::Context::Background();
  int callers = o.clients * o.in_flight;
  double schema = Parallel(callers, o.seconds, [&](long) {
    return p.client->GetTableSchema(ctx, w.project, benchevents::kTable).has_value();
  });
  model::DriverEvent store(w.db);
  double create = Parallel(callers, o.seconds, [&](long i) {
    auto row = w.Row(i);
    return store.Create(ctx, w.project, &row).has_value();
  });
  double handler = Parallel(callers, o.seconds, [&](long i) {
    flow::DriverEvent r{benchevents::kTable, fmt::format("r{}", i % 100), "alarm", std::nullopt,
                        nlohmann::json{{"temp", 81.5}, {"unit", "C"}}};
    return w.events->Handler(ctx, w.project, r).has_value();
  });
  w.DrainFlows();
  std::printf("%-8s parts with %d callers: schema reads %8.0f/s   store Create %8.0f/s   "
              "handler without gRPC %8.0f/s\n",
              name, callers, schema, create, handler);
  std::fflush(stdout);
}

void Measure(const char* name, benchevents::World& w, const Options& o) {
  // Warm-up: the table, the connections, the caches of the flow trigger.
  Options warm = o;
  warm.seconds = 1;
  (void)EventRate(w, warm);
  (void)RawRate(w, 0.5);
  std::vector<double> raw, events, bare;
  for (int i = 0; i < o.rounds; ++i) {
    raw.push_back(RawRate(w, o.seconds));
    events.push_back(EventRate(w, o));
    bare.push_back(EventRate(w, o, true));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double r = median(raw), e = median(events);
  std::printf("%-8s Event reports %8.0f stored/s   raw Create loop %8.0f rows/s   ratio %.2f"
              "   (median of %d rounds of %.0f s; %d clients x %d in flight)\n",
              name, e, r, e / r, o.rounds, o.seconds, o.clients, o.in_flight);
  std::printf("         the same clients against a bare gRPC server that acknowledges at once: "
              "%8.0f calls/s\n",
              median(bare));
  for (int i = 0; i < o.rounds; ++i) {
    std::printf("         round %d: reports %8.0f/s  raw %8.0f/s  bare gRPC %8.0f/s\n", i + 1,
                events[i], raw[i], bare[i]);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") o.seconds = std::atof(argv[i + 1]);
    if (flag == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--clients") o.clients = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--in-flight") o.in_flight = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--only") o.only = argv[i + 1];
    if (flag == "--parts") o.parts = std::string(argv[i + 1]) == "on";
  }
  auto platform = benchevents::Platform::Start(PLATFORM_SIM_PATH);
  for (const char* dialect : {"sqlite3", "postgres"}) {
    if (!o.only.empty() && o.only != dialect) continue;
    auto world = benchevents::World::Open(dialect, *platform);
    if (o.parts) Parts(dialect, *world, *platform, o);
    Measure(dialect, *world, o);
  }
  return 0;
}
