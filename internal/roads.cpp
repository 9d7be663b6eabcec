/*
 * Builds six executors, one for each road, and ties their life to the caller's cleanup stack.
 * MakeRoads fills in the default sizes, then Road makes each executor and pushes its Stop.
 * CollectRoads comes last and adds a collector that reads the executors at each scrape. Since the
 * stack unwinds newest first, the collector is released first, then the roads stop in reverse
 * order, from flow to http.
 */
#include "internal/roads.h"

#include <string>
#include <vector>

#include "service/metrics/registry.h"

namespace internal {
namespace {

std::shared_ptr<base::Executor> Road(const char* name, const config::RoadSection& size,
                                     util::CleanupStack& cleanups) {
  auto road = std::make_shared<base::Executor>(static_cast<size_t>(size.Threads), name,
                                               static_cast<size_t>(size.Queue));
  // The lambda holds its own reference, so the executor still exists when Stop runs, even if every
  // RoadExecutors copy has been dropped.
  cleanups.Push([road] { road->Stop(); });
  return road;
}

// driver_executor_queue_depth{executor}, driver_executor_refused_total{executor} and
// driver_executor_threads{executor}, read from the roads at scrape time.
void CollectRoads(std::vector<std::shared_ptr<base::Executor>> roads,
                  util::CleanupStack& cleanups) {
  auto handle = metrics::Default().AddCollector([roads](metrics::Registry& scrape) {
    auto& depth = scrape.AddGauge("driver_executor_queue_depth",
                                  "Tasks waiting for a worker, by executor.", {"executor"});
    auto& refused =
        scrape.AddCounter("driver_executor_refused_total",
                          "Tasks refused because the queue was full, by executor.", {"executor"});
    auto& threads =
        scrape.AddGauge("driver_executor_threads", "Worker threads, by executor.", {"executor"});
    for (const auto& road : roads) {
      depth.With({road->Name()}).Add(static_cast<double>(road->Depth()));
      refused.With({road->Name()}).Inc(road->Refused());
      threads.With({road->Name()}).Add(static_cast<double>(road->Threads()));
    }
  });
  // Released before the roads stop (the stack runs newest first).
  cleanups.Push([handle]() mutable { handle.reset(); });
}

}  // namespace

RoadExecutors MakeRoads(config::ExecutorsSection sizes, util::CleanupStack& cleanups) {
  // `sizes` is the function's own copy, so the caller's settings keep their zeros. This must come
  // before the first Road call, which uses the sizes as they stand.
  config::ApplyExecutorDefaults(sizes);
  RoadExecutors roads;
  roads.HTTP = Road("http", sizes.HTTP, cleanups);
  roads.Admission = Road("admission", sizes.Admission, cleanups);
  roads.Reload = Road("reload", sizes.Reload, cleanups);
  roads.Command = Road("command", sizes.Command, cleanups);
  roads.Batch = Road("batch", sizes.Batch, cleanups);
  roads.Flow = Road("flow", sizes.Flow, cleanups);
  CollectRoads({roads.HTTP, roads.Admission, roads.Reload, roads.Command, roads.Batch, roads.Flow},
               cleanups);
  return roads;
}

}  // namespace internal
