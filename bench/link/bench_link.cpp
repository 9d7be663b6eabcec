// bench_link: GrpcRun round trips per second from the service's Driver to one driver-sim with 64
// requests in flight, next to a raw gRPC bidirectional echo of the same messages to the same
// driver-sim, measured alternately in one run; prints both, and their ratio (target >= 80%).
//
//   bench_link [seconds per measurement, default 3] [rounds, default 3]
#include <algorithm>
#include <atomic>
#include <cstdio>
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

constexpr int kInFlight = 64;
constexpr char kTable[] = "64f1a0c2e4b0d1a2b3c4d5e6";
constexpr char kRecord[] = "64f1a0c2e4b0d1a2b3c4d5e7";
constexpr char kSerial[] = "8a1f7c3e-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
constexpr char kCommand[] =
    R"({"command":"setValue","params":{"value":42,"unit":"kW","point":"p1"},"retry":0})";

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
  long before = raw.Answers();
  auto start = Clock::now();
  std::this_thread::sleep_for(span);
  long count = raw.Answers() - before;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  raw.Stop();
  return count / secs;
}

double LinkRate(std::chrono::duration<double> span, long* errors) {
  auto driver = std::make_shared<bll::Driver>();
  auto router = std::make_shared<router::GrpcRouter>(provider::ProviderDeps{driver});
  auto chain = std::make_shared<grpcmw::UnaryChain>();
  app::GrpcServer server({"127.0.0.1", 0, 0}, [router, chain](grpc::ServerBuilder& builder) {
    router->Register(builder, chain);
  });
  if (!server.Start()) std::exit(1);
  auto sim = StartSim(server.Port());

  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kInFlight; ++i) {
    callers.emplace_back([&] {
      while (phase.load(std::memory_order_relaxed) < 2) {
        auto got = driver->GrpcRun(util::Context::Background().WithTimeout(10s), "bench", kTable,
                                   kRecord, kSerial, kCommand);
        if (phase.load(std::memory_order_relaxed) != 1) continue;
        (got ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  phase = 1;
  auto start = Clock::now();
  std::this_thread::sleep_for(span);
  long count = done.load();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  phase = 2;
  for (auto& t : callers) t.join();
  *errors += failed.load();
  return count / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto span = std::chrono::duration<double>(seconds);
  std::vector<double> raw, link;
  long errors = 0;
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(RawRate(span));
    link.push_back(LinkRate(span, &errors));
    std::printf("round %d: raw echo %.0f/s, GrpcRun %.0f/s\n", r + 1, raw.back(), link.back());
    std::fflush(stdout);
  }
  double raw_m = Median(raw), link_m = Median(link);
  std::printf("raw gRPC bidi echo (64 in flight): %.0f round trips/s (median of %d)\n", raw_m,
              rounds);
  std::printf("GrpcRun to driver-sim (64 in flight): %.0f round trips/s (median of %d)\n", link_m,
              rounds);
  std::printf("ratio: %.1f%% (target >= 80%%), GrpcRun errors: %ld\n", 100.0 * link_m / raw_m,
              errors);
  return 0;
}
