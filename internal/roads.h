// The roads work takes through the service, each with an executor of its own (threads and a
// queue bound from the Executors settings), so that a flood on one road is refused there and
// never delays another. The README's table of threads lists them.
#pragma once

#include <memory>

#include "base/executor.h"
#include "internal/config/config.h"
#include "service/util/cleanup.h"

namespace internal {

struct RoadExecutors {
  std::shared_ptr<base::Executor> HTTP;       // REST request handlers
  std::shared_ptr<base::Executor> Admission;  // start-stream admission (the instance lookup)
  std::shared_ptr<base::Executor> Reload;     // group reloads: store and platform reads
  std::shared_ptr<base::Executor> Command;    // commands, tag writes, debug, their continuations
  std::shared_ptr<base::Executor> Batch;      // batch runs and their records
  std::shared_ptr<base::Executor> Flow;       // flow triggers of stored events
};

// Makes every road's executor (road sizes of 0 take their defaults) and pushes each one's Stop on
// `cleanups`: the roads stop after the servers and before the store and the clients they use.
// Their queue depths, refusals and threads are reported to metrics::Default() until then.
RoadExecutors MakeRoads(config::ExecutorsSection sizes, util::CleanupStack& cleanups);

}  // namespace internal
