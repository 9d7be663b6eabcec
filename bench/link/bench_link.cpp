// bench_link: run-stream round trips per second from the service's Driver to one driver-sim with
// 64 requests in flight, next to a raw gRPC bidirectional echo of the same messages to the same
// driver-sim, measured alternately in one run; prints both, and their ratio (target >= 80%).
// The Driver's link is measured twice: 64 threads each blocking in CallAndWait, and 64 requests
// kept in flight through Call, where no thread waits and each answer sends the next request.
//
//   bench_link [seconds per measurement, default 3] [rounds, default 3]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/link/raw_echo.h"
#include "bench/link/sim_process.h"
#include "internal/router/router.h"
#include "service/app/grpc_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures how many run requests per second driver-sim echoes back, first over a raw stream and
// then through the service's Driver. Each rate function starts its own server and its own
// simulator, lets them warm up for 500 ms, counts answers over the given span and shuts down
// before the next one starts. The raw and Driver paths share the number of requests in flight and
// the same table, record, serial and command, so that their ratio compares like with like. main
// repeats the three in turn and reports medians.
constexpr int kInFlight = 64;
constexpr char kTable[] = "64f1a0c2e4b0d1a2b3c4d5e6";
constexpr char kRecord[] = "64f1a0c2e4b0d1a2b3c4d5e7";
constexpr char kSerial[] = "8a1f7c3e-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
constexpr char kCommand[] =
    R"({"command":"setValue","params":{"value":42,"unit":"kW","point":"p1"},"retry":0})";

// The port must already be listening. The simulator registers under the service id "bench", the
// name both Driver measurements address their calls to, and returning only after its ready line
// keeps calls from being made before it has connected.
std::unique_ptr<benchlink::SimProcess> StartSim(int port) {
  auto sim = std::make_unique<benchlink::SimProcess>(std::vector<std::string>{
      DRIVER_SIM_PATH, "--target", fmt::format("127.0.0.1:{}", port), "--service-id", "bench",
      "--streams", "run", "--on", "run=echo", "--health-interval", "0", "--quiet"});
  if (!sim->WaitForLine("ready bench", 10s)) {
    std::fprintf(stderr, "driver-sim did not connect\n");
    std::exit(1);
  }
  return sim;
}

double RawRate(std::chrono::duration<double> span) {
  driver::RunRequest request;
  request.set_tableid(kTable);
  request.set_id(kRecord);
  request.set_serialno(kSerial);
  request.set_command(kCommand);
  benchlink::RawEchoServer raw(request, kInFlight);
  raw.Go();
  auto sim = StartSim(raw.Port());
  std::this_thread::sleep_for(500ms);  // warm-up
  // The counter runs from the start, so the warm-up is taken off by subtraction: 5000 answers
  // before and 35000 after a span of 3 s give 10000 per second.
  long before = raw.Answers();
  auto start = Clock::now();
  std::this_thread::sleep_for(span);
  long count = raw.Answers() - before;
  // Divides by the time really elapsed, since sleep_for may last longer than the span asked for.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  raw.Stop();
  return count / secs;
}

// A gRPC server over a fresh Driver, with driver-sim connected to it.
struct LinkWorld {
  // Member order matters: the server's callback uses router and chain, and the router is built
  // from driver. Destruction runs the other way, so the simulator goes first, then the server,
  // then what the server was built over.
  std::shared_ptr<bll::Driver> driver = std::make_shared<bll::Driver>();
  std::shared_ptr<router::GrpcRouter> router =
      std::make_shared<router::GrpcRouter>(provider::ProviderDeps{driver});
  std::shared_ptr<grpcmw::UnaryChain> chain = std::make_shared<grpcmw::UnaryChain>();
  app::GrpcServer server{{"127.0.0.1", 0, 0}, [this](grpc::ServerBuilder& builder) {
                           router->Register(builder, chain);
                         }};
  std::unique_ptr<benchlink::SimProcess> sim;
  LinkWorld() {
    if (!server.Start()) std::exit(1);
    // Started in the constructor body because the port is known only once the server is running.
    sim = StartSim(server.Port());
  }
};

// Counts the round trips that end while `phase` is 1 over `span`.
struct Measure {
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<long> done{0}, failed{0};
  void Count(bool ok) {
    // Successes and failures alike are dropped outside phase 1, so neither the connection's first
    // calls nor those that end after the stop reach the totals.
    if (phase.load(std::memory_order_relaxed) != 1) return;
    (ok ? done : failed).fetch_add(1, std::memory_order_relaxed);
  }
  double Run(std::chrono::duration<double> span) {
    std::this_thread::sleep_for(500ms);
    phase = 1;
    auto start = Clock::now();
    std::this_thread::sleep_for(span);
    // Copied before the phase moves to 2, so calls ending during the shutdown cannot change the
    // rate.
    long count = done.load();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    phase = 2;
    return count / secs;
  }
};

double LinkRate(std::chrono::duration<double> span, long* errors) {
  LinkWorld world;
  Measure m;
  std::vector<std::thread> callers;
  for (int i = 0; i < kInFlight; ++i) {
    callers.emplace_back([&] {
      // The phase is looked at only between calls, so after the stop each thread still finishes
      // the call it is in, which carries a 10 s timeout.
      while (m.phase.load(std::memory_order_relaxed) < 2) {
        auto got = world.driver->Link().CallAndWait<model::StreamKind::kRun>(
            base::Context::Background().WithTimeout(10s), "bench",
            bll::RunMessage(kTable, kRecord, kSerial, kCommand));
        m.Count(got.has_value());
      }
    });
  }
  double rate = m.Run(span);
  // The threads use world and m by reference, so they have to end before this function returns.
  for (auto& t : callers) t.join();
  *errors += m.failed.load();
  return rate;
}

double AsyncLinkRate(std::chrono::duration<double> span, long* errors) {
  LinkWorld world;
  Measure m;
  // Counts request chains, not single calls. It starts at 64 and stays there while each answer
  // sends the next request; in phase 2 a chain lowers it by one instead of sending, and zero means
  // that all have ended.
  std::atomic<int> outstanding{kInFlight};
  // Held in a std::function so that the answer callback can call it again by name; the callbacks
  // refer to this local and do not own a copy.
  std::function<void()> next = [&] {
    if (m.phase.load(std::memory_order_relaxed) == 2) {
      outstanding.fetch_sub(1);
      return;
    }
    world.driver->Link().Call<model::StreamKind::kRun>(
        base::Context::Background().WithTimeout(10s), "bench",
        bll::RunMessage(kTable, kRecord, kSerial, kCommand),
        [&](errors::Result<nlohmann::json> got) {
          m.Count(got.has_value());
          next();
        });
  };
  // Starts the 64 chains from this thread; from here on the answers drive them.
  for (int i = 0; i < kInFlight; ++i) next();
  double rate = m.Run(span);
  while (outstanding.load() > 0) std::this_thread::sleep_for(10ms);
  *errors += m.failed.load();
  return rate;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: for 4 rounds, index 2, the
  // third smallest.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto span = std::chrono::duration<double>(seconds);
  std::vector<double> raw, link, async;
  // Sums the failures of both Driver measurements over all rounds; the raw echo adds nothing to
  // it.
  long errors = 0;
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(RawRate(span));
    link.push_back(LinkRate(span, &errors));
    async.push_back(AsyncLinkRate(span, &errors));
    std::printf("round %d: raw echo %.0f/s, CallAndWait %.0f/s, Call %.0f/s\n", r + 1,
                raw.back(), link.back(), async.back());
    std::fflush(stdout);
  }
  double raw_m = Median(raw), link_m = Median(link), async_m = Median(async);
  std::printf("raw gRPC bidi echo (64 in flight): %.0f round trips/s (median of %d)\n", raw_m,
              rounds);
  std::printf("CallAndWait, 64 blocked callers: %.0f round trips/s, %.1f%% of raw\n", link_m,
              100.0 * link_m / raw_m);
  std::printf("Call, 64 in flight, no waiting thread: %.0f round trips/s, %.1f%% of raw "
              "(target >= 80%%)\n",
              async_m, 100.0 * async_m / raw_m);
  std::printf("errors: %ld\n", errors);
  return 0;
}
