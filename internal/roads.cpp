#include "internal/roads.h"

#include <string>

namespace internal {
namespace {

std::shared_ptr<base::Executor> Road(const char* name, const config::RoadSection& size,
                                     util::CleanupStack& cleanups) {
  auto road = std::make_shared<base::Executor>(static_cast<size_t>(size.Threads), name,
                                               static_cast<size_t>(size.Queue));
  cleanups.Push([road] { road->Stop(); });
  return road;
}

}  // namespace

RoadExecutors MakeRoads(config::ExecutorsSection sizes, util::CleanupStack& cleanups) {
  config::ApplyExecutorDefaults(sizes);
  RoadExecutors roads;
  roads.HTTP = Road("http", sizes.HTTP, cleanups);
  roads.Admission = Road("admission", sizes.Admission, cleanups);
  roads.Reload = Road("reload", sizes.Reload, cleanups);
  roads.Command = Road("command", sizes.Command, cleanups);
  roads.Batch = Road("batch", sizes.Batch, cleanups);
  roads.Flow = Road("flow", sizes.Flow, cleanups);
  return roads;
}

}  // namespace internal
