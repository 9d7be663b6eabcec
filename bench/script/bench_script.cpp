// bench_script: how long a ready new interpreter with the seven libraries takes, and how many
// warm handler calls per second a small arithmetic handler with a map argument gets, next to the
// same loop run by the machine's `node` in the same run.
//
//   bench_script [seconds per loop, default 3]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "script/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kHandler[] = "const handler = (m) => m.a * m.b + m.c";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_script: %s\n", what.c_str());
  std::exit(1);
}

double CpuSeconds();

struct Rates {
  double wall;  // calls per second of elapsed time
  double cpu;   // calls per second of this process's CPU time
};

// Calls per second of `call(caller, i)` from `callers` threads for `seconds`.
template <typename Call>
Rates Rate(int callers, double seconds, Call call) {
  std::atomic<long> total{0};
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto t0 = Clock::now();
  double cpu0 = CpuSeconds();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        long n = 0;
        while (Clock::now() < end) {
          for (int k = 0; k < 64; ++k) call(c, n++);
        }
        total += n;
      });
    }
  }
  return {total / Seconds(Clock::now() - t0), total / (CpuSeconds() - cpu0)};
}

// The best of three runs of Rate, each a third of `seconds`: on a machine shared with other
// work a single window can be starved by the scheduler.
template <typename Call>
Rates Best(int callers, double seconds, Call call) {
  Rates best{0, 0};
  for (int k = 0; k < 3; ++k) {
    Rates r = Rate(callers, seconds / 3, call);
    best.wall = std::max(best.wall, r.wall);
    best.cpu = std::max(best.cpu, r.cpu);
  }
  return best;
}

// The same handler loop in node: calls/s of handler({a, b, c}) in-process, and with each map
// read from JSON text and each result written as JSON text (a host boundary's work).
std::pair<double, double> NodeRates(double seconds) {
  std::string js =
      std::string(kHandler) + ";\n" +
      "function rate(f) {\n"
      "  let n = 0, s = 0;\n"
      "  const end = Date.now() + " +
      std::to_string(static_cast<long>(seconds * 1000)) +
      ";\n"
      "  const t0 = process.hrtime.bigint();\n"
      "  while (Date.now() < end) for (let k = 0; k < 1000; k++) s += f(n++);\n"
      "  if (s === -1) console.log(s);\n"
      "  return n / (Number(process.hrtime.bigint() - t0) / 1e9);\n"
      "}\n"
      "const plain = rate((i) => handler({a: 3, b: 4, c: i}));\n"
      "const boundary = rate((i) =>\n"
      "  Number(JSON.stringify(handler(JSON.parse('{\"a\":3,\"b\":4,\"c\":' + i + '}')))));\n"
      "console.log(plain + ' ' + boundary);\n";
  char path[] = "/tmp/bench_script_XXXXXX.js";
  int fd = mkstemps(path, 3);
  if (fd < 0) return {0, 0};
  FILE* f = fdopen(fd, "w");
  std::fputs(js.c_str(), f);
  std::fclose(f);
  FILE* p = popen(("node " + std::string(path)).c_str(), "r");
  double plain = 0, boundary = 0;
  if (!p || std::fscanf(p, "%lf %lf", &plain, &boundary) != 2) plain = boundary = 0;
  if (p) pclose(p);
  std::remove(path);
  return {plain, boundary};
}

// CPU seconds used by this process so far (all threads): the figure that holds on a busy machine.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto ctx = base::Context::Background();

  auto t0 = Clock::now();
  auto made = script::Runner::New({.threads = 2});
  if (!made) Die(made.error().Text());
  auto& runner = **made;
  std::printf("engine start, 7 libraries compiled once, 2 script threads: %.1f ms\n",
              Seconds(Clock::now() - t0) * 1e3);

  // A ready new interpreter: built, used once, released. Libraries run when a script first uses
  // them, so this is the cost for a script that uses none; the second figure is a new
  // interpreter whose script touches all seven.
  const char* kAllSeven =
      "const handler = () => [typeof _, typeof CryptoJS, typeof moment, typeof xmlJs,"
      " typeof formulajs, typeof iconv, typeof Buffer].join()";
  auto measure = [&](const char* label, const char* script) {
    std::vector<double> ms;
    double cpu0 = CpuSeconds();
    for (int i = 0; i < 60; ++i) {
      auto s = Clock::now();
      auto vm = runner.GetVm(ctx);
      if (!vm) Die(vm.error().Text());
      if (script != nullptr) {
        if (auto st = (*vm)->Load(ctx, script); !st) Die(st.error().Text());
        if (auto r = (*vm)->Call(ctx, {}); !r) Die(r.error().Text());
      }
      ms.push_back(Seconds(Clock::now() - s) * 1e3);
    }
    double cpu_ms = (CpuSeconds() - cpu0) * 1e3 / ms.size();
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.2f ms, p90 %.2f ms wall; %.2f ms CPU each\n", label,
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], cpu_ms);
  };
  measure("new interpreter, libraries run on first use (target <= 15 ms)", nullptr);
  measure("new interpreter whose script uses lodash", "const handler = () => _.round(1.26 * 2, 1)");
  measure("new interpreter whose script uses all 7 libraries", kAllSeven);
  std::printf("library compilations in this process: %d\n", script::LibraryCompilations());

  auto map = [](long i) { return json{{"a", 3}, {"b", 4}, {"c", i}}; };
  auto check = [](const errors::Result<json>& v) {
    if (!v) Die(v.error().Text());
  };
  Rates run1 = Best(1, seconds, [&](int, long i) { check(runner.Run(ctx, kHandler, {map(i)})); });
  auto vm = runner.GetJsVm(ctx, script::ScriptID(kHandler), kHandler);
  if (!vm) Die(vm.error().Text());
  Rates call1 = Best(1, seconds, [&](int, long i) { check((*vm)->Call(ctx, {map(i)})); });
  std::string scripts[2] = {kHandler, std::string(kHandler) + " "};
  Rates run2 =
      Rate(2, seconds, [&](int c, long i) { check(runner.Run(ctx, scripts[c], {map(i)})); });

  // The same loop inside one interpreter, as node runs it.
  const char* loop =
      "const inner = (m) => m.a * m.b + m.c;"
      "const handler = (n) => { let s = 0; for (let i = 0; i < n; i++)"
      " s += inner({a: 3, b: 4, c: i}); return s; }";
  const long n = 20'000'000;
  if (auto warm = runner.Run(ctx, loop, {1000}); !warm) Die(warm.error().Text());
  auto t1 = Clock::now();
  if (auto r = runner.Run(ctx, loop, {n}); !r) Die(r.error().Text());
  double engine = n / Seconds(Clock::now() - t1);

  auto [node_plain, node_boundary] = NodeRates(seconds);
  std::printf("warm handler calls/s, a map argument and a number back (best of 3 windows)\n");
  std::printf("                                                     per wall s  per CPU s\n");
  std::printf("  Run, 1 caller:                                  %10.0f %10.0f\n", run1.wall,
              run1.cpu);
  std::printf("  JSvm::Call, 1 caller:                           %10.0f %10.0f\n", call1.wall,
              call1.cpu);
  std::printf("  Run, 2 callers on 2 scripts:                    %10.0f %10.0f\n", run2.wall,
              run2.cpu);
  std::printf("  in one interpreter, a JS loop calling handler:  %10.0f\n", engine);
  if (node_plain <= 0) {
    std::printf("node: not available\n");
    return 0;
  }
  std::printf("  node, the same JS loop:                         %10.0f\n", node_plain);
  std::printf("  node, the loop with JSON text in and out:       %10.0f\n", node_boundary);
  std::printf(
      "ratios (wall): Run / node loop %.4f; Run / node loop with JSON %.4f;"
      " in-interpreter loop / node loop %.3f\n",
      run1.wall / node_plain, run1.wall / node_boundary, engine / node_plain);
  return 0;
}
