// The service side of the event benchmark: a platform-sim child with the benchmark's table, the
// platform client and Redis (Platform), and per database the store, the event business object
// and the gRPC server that drivers report to (World).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "bench/events/child.h"
#include "internal/bll/driver_event.h"
#include "service/app/grpc_server.h"
#include "service/etcd/client.h"
#include "service/redisdb/redis.h"
#include "service/store/db.h"

namespace benchevents {

inline constexpr char kTable[] = "tbl-bench";

struct Platform {
  std::unique_ptr<Child> sim;
  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<apiclient::Client> client;
  util::Cleanup client_cleanup;
  std::shared_ptr<redisdb::RedisDB> redis;
  util::Cleanup redis_cleanup;

  // Starts the simulator (exits the process on failure).
  static std::unique_ptr<Platform> Start(const std::string& sim_path);
  ~Platform();
};

struct World {
  std::string dialect;
  std::string project;
  std::shared_ptr<store::DB> db;
  std::function<void()> db_cleanup;
  std::shared_ptr<base::Executor> flows;
  std::shared_ptr<bll::DriverEvent> events;
  std::unique_ptr<app::GrpcServer> server;
  // A server that acknowledges every Event at once and stores nothing: the cost of gRPC alone.
  std::unique_ptr<app::GrpcServer> bare;
  std::string sqlite_dir;

  // The store of `dialect` ("sqlite3" or "postgres") with the service's pool settings, and the
  // server over it (exits the process on failure).
  static std::unique_ptr<World> Open(const std::string& dialect, Platform& platform);
  ~World();

  std::string Target() const;
  std::string BareTarget() const;
  int64_t Rows();
  // The row the handler stores for the n-th report of a client.
  entity::DriverEvent Row(long n) const;
  // Waits until the flow triggers started so far have ended.
  void DrainFlows();
};

}  // namespace benchevents
