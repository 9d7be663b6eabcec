// The object graph of the service and its construction in dependency order.
#pragma once

#include <memory>

#include "errors/error.h"
#include "internal/router/router.h"
#include "service/etcd/client.h"
#include "service/redisdb/redis.h"
#include "service/util/cleanup.h"
#include "service/util/executor.h"

namespace internal {

struct Injector {
  std::shared_ptr<redisdb::RedisDB> Redis;
  std::shared_ptr<etcd::Client> Client;
  std::shared_ptr<router::Router> HttpRouter;
  std::shared_ptr<router::GrpcRouter> GrpcRouter;
  // Worker pool for HTTP handlers and background work.
  std::shared_ptr<util::Executor> Workers;
};

// Builds the components in order; on a failure the ones already built are released in reverse
// order and the error is returned. The clean-up releases everything in reverse order.
errors::Result<std::pair<Injector, util::Cleanup>> BuildInjector();

}  // namespace internal
