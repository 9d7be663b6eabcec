// The object graph of the service and its construction in dependency order.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "errors/error.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/roads.h"
#include "internal/router/router.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/redisdb/redis.h"
#include "service/store/db.h"
#include "service/util/cleanup.h"

namespace internal {

struct Injector {
  // The token verifier: JWTAuth settings, revocations in Redis.
  std::shared_ptr<auth::Auther> Auth;
  std::shared_ptr<redisdb::RedisDB> Redis;
  std::shared_ptr<etcd::Client> Client;
  // The platform's services, found through etcd.
  std::shared_ptr<apiclient::Client> API;
  // The relational store of instances, instructs, logs and events.
  std::shared_ptr<store::DB> DB;
  // The roads work takes (README: threads and roads); stopped at shutdown before the store and
  // the clients they use are released.
  RoadExecutors Roads;
  // The business objects of the record collections.
  std::shared_ptr<bll::DriverInstance> InstanceBll;
  std::shared_ptr<bll::DriverInstruct> InstructBll;
  std::shared_ptr<bll::DriverInstructLog> InstructLogBll;
  std::shared_ptr<bll::DriverEvent> EventBll;
  // Connected drivers and the remote calls to them.
  std::shared_ptr<bll::Driver> DriverBll;
  std::shared_ptr<router::Router> HttpRouter;
  std::shared_ptr<router::GrpcRouter> GrpcRouter;
};

// Builds the components in order; on a failure the ones already built are released in reverse
// order and the error is returned. The clean-up releases everything in reverse order.
errors::Result<std::pair<Injector, util::Cleanup>> BuildInjector();

}  // namespace internal
