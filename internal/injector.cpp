// Wiring: each component that holds a resource comes with its clean-up; the clean-ups run in
// reverse order of creation.
#include "internal/injector.h"

#include "apiclient/data_aquisition.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/config/config.h"
#include "internal/model/link_metrics.h"
#include "logger/logger.h"
#include "script/runner.h"
#include "service/app/grpc_server.h"
#include "service/config/scan.h"
#include "service/cron/cron.h"

namespace internal {
namespace {

redisdb::Settings RedisSettings(const config::RedisSection& s) {
  redisdb::Settings out;
  out.Type = s.Type;
  out.Addrs = s.Addrs;
  out.Password = s.Password;
  out.PoolSize = static_cast<int>(s.PoolSize);
  return out;
}

// Enable, Store, FilePath and RedisDB of the section have no effect: revocations always live in
// the service's Redis.
auth::Settings AuthSettings(const config::JWTAuthSection& s) {
  return auth::Settings{s.SigningMethod, s.SigningKey, s.Expired, s.RedisPrefix};
}

store::Settings DatabaseSettings(const config::DatabaseSection& s) {
  store::Settings out;
  out.DBType = s.DBType;
  out.Debug = s.Debug;
  out.LogLevel = static_cast<int>(s.LogLevel);
  out.MaxLifetime = static_cast<int>(s.MaxLifetime);
  out.MaxOpenConns = static_cast<int>(s.MaxOpenConns);
  out.MaxIdleConns = static_cast<int>(s.MaxIdleConns);
  out.TablePrefix = s.TablePrefix;
  out.EnableAutoMigrate = s.EnableAutoMigrate;
  out.MySQL = {s.MySQL.Host,   s.MySQL.Port == 0 ? 3306 : static_cast<int>(s.MySQL.Port),
               s.MySQL.User,   s.MySQL.Password,
               s.MySQL.DBName, s.MySQL.Parameters};
  out.Postgres = {
      s.Postgres.Host,   s.Postgres.Port == 0 ? 5432 : static_cast<int>(s.Postgres.Port),
      s.Postgres.User,   s.Postgres.Password,
      s.Postgres.DBName, s.Postgres.SSLMode};
  out.Sqlite3.Path = s.Sqlite3.Path;
  return out;
}

apiclient::BackendSettings BackendSettings(const config::OperationSection& s) {
  return apiclient::BackendSettings{s.Schema, s.Host, s.SigningKey, s.PlainText};
}

bll::DriverSettings DriverSettings(const config::Config& cfg) {
  bll::DriverSettings out;
  // A request to a driver made without a deadline (the reloads a connecting driver starts) is
  // bounded like an automatic reload run.
  out.AnswerWait = std::chrono::seconds(cfg.Timeout);
  out.StreamQueueBytes = cfg.Limits.StreamQueueBytes;
  out.MaxMessageBytes = app::GrpcMessageLimitBytes(cfg.App.Server.GRPC.Limit);
  out.MaxServices = cfg.Limits.MaxServices;
  out.CloseLogWithService = cfg.Service.CloseLogWithService;
  out.CloseDriverInstruct = cfg.Service.CloseDriverInstruct;
  out.MaxRetry = cfg.Limits.MaxRetry;
  out.BatchMaxRecords = cfg.Limits.BatchMaxRecords;
  out.BatchInFlight = cfg.Limits.BatchInFlight;
  out.BatchInFlightTotal = cfg.Limits.BatchInFlightTotal;
  return out;
}

script::Settings ScriptSettings(const config::Config& cfg) {
  script::Settings out;
  out.memory_limit = static_cast<uint64_t>(cfg.Limits.ScriptMemoryMiB) << 20;
  out.max_interpreters = static_cast<size_t>(cfg.Limits.ScriptInterpreters);
  return out;
}

// The stores of instances, instructs, instruct logs and events and their business objects, in
// that order. Returns the instance rules, which the Driver shares.
std::shared_ptr<bll::DriverInstanceBase> BuildRecords(const config::Config& cfg, Injector& inj) {
  auto instances = std::make_shared<model::DriverInstance>(inj.DB, inj.Redis, inj.API);
  auto base = std::make_shared<bll::DriverInstanceBase>(
      instances, inj.API, bll::DriverInstanceSettings{BackendSettings(cfg.Operation)});
  inj.InstanceBll = std::make_shared<bll::DriverInstance>(base);
  auto instructs = std::make_shared<model::DriverInstruct>(inj.DB, inj.Redis, inj.API);
  auto logs = std::make_shared<model::DriverInstructLog>(inj.DB, inj.Redis);
  inj.InstructBll = std::make_shared<bll::DriverInstruct>(instructs, logs);
  inj.InstructLogBll = std::make_shared<bll::DriverInstructLog>(
      logs, bll::DriverInstructLogSettings{cfg.Service.CloseDriverInstruct});
  auto events = std::make_shared<model::DriverEvent>(inj.DB);
  inj.EventBll = std::make_shared<bll::DriverEvent>(
      events, inj.Redis, inj.API, std::make_shared<apiclient::DataAquisitionClient>(inj.API),
      inj.Roads.Flow);
  return base;
}

std::shared_ptr<router::Router> BuildRouter(const Injector& inj) {
  auto r = std::make_shared<router::Router>();
  r->DriverAPI = std::make_shared<api::DriverAPI>(inj.DriverBll, inj.Auth);
  r->DriverInstanceAPI = std::make_shared<api::DriverInstanceAPI>(inj.InstanceBll, inj.Auth);
  r->DriverInstructAPI = std::make_shared<api::DriverInstructAPI>(inj.InstructBll);
  r->DriverInstructLogAPI = std::make_shared<api::DriverInstructLogAPI>(inj.InstructLogBll);
  r->DriveEventAPI = std::make_shared<api::DriveEventAPI>(inj.EventBll);
  return r;
}

}  // namespace

errors::Result<std::pair<Injector, util::Cleanup>> BuildInjector() {
  const auto& cfg = config::C();
  util::CleanupStack cleanups;
  Injector inj;

  auto redis = redisdb::NewRedisDB(RedisSettings(cfg.App.Redis));
  if (!redis) return errors::Fail(redis.error());
  inj.Redis = redis->first;
  cleanups.Push(redis->second);

  inj.Auth = std::make_shared<auth::Auther>(AuthSettings(cfg.App.JWTAuth), inj.Redis);

  auto etcd = etcd::Client::New(config::ToEtcdSettings(cfg.App.Etcd));
  if (!etcd) {
    cleanups.Run();
    return errors::Fail(etcd.error());
  }
  inj.Client = *etcd;
  cleanups.Push([client = inj.Client] {
    if (auto st = client->Close(); !st) logger::Errorf("etcd close error: {}", st.error().Text());
  });

  auto api = apiclient::NewClient(inj.Client, cfg.App.API);
  if (!api) {
    cleanups.Run();
    return errors::Fail(api.error());
  }
  inj.API = api->first;
  cleanups.Push(std::move(api->second));

  auto db = store::NewDB(DatabaseSettings(cfg.App.Database));
  if (!db) {
    cleanups.Run();
    return errors::Fail(db.error());
  }
  inj.DB = db->db;
  cleanups.Push(db->cleanup);

  // The roads are joined at shutdown, after the servers stopped and before the store and the
  // clients go: what still runs there (the exit actions of commands whose drivers went away with
  // the gRPC server, a reload's last steps) finishes on live components.
  inj.Roads = MakeRoads(cfg.Executors, cleanups);
  auto instance_base = BuildRecords(cfg, inj);

  // Scheduled group reloads. Created after the executor and the store so that it stops first:
  // no scheduled run meets a released component.
  auto scheduler = std::make_shared<cron::CustomCron>();
  cleanups.Push([scheduler] { scheduler->Stop(); });
  // Parameter scripts of commands; its threads stop before the roads that call it are joined.
  auto scripts = script::Runner::New(ScriptSettings(cfg));
  if (!scripts) {
    cleanups.Run();
    return errors::Fail(scripts.error());
  }
  bll::DriverDeps driver_deps;
  driver_deps.Scripts = std::shared_ptr<script::Runner>(std::move(*scripts));
  cleanups.Push([runner = driver_deps.Scripts] { runner->Stop(); });
  driver_deps.Redis = inj.Redis;
  driver_deps.Workers = inj.Roads.Command;
  driver_deps.Reloads = inj.Roads.Reload;
  driver_deps.Batches = inj.Roads.Batch;
  driver_deps.InstanceBase = instance_base;
  driver_deps.InstructBll = inj.InstructBll;
  driver_deps.InstructLogBll = inj.InstructLogBll;
  driver_deps.API = inj.API;
  driver_deps.CacheCli = std::make_shared<apiclient::DataAquisitionClient>(inj.API);
  driver_deps.Cron = scheduler;
  driver_deps.Backend = BackendSettings(cfg.Operation);
  inj.DriverBll = std::make_shared<bll::Driver>(DriverSettings(cfg), std::move(driver_deps));
  // The Driver's deadline thread and batch-log timers end first: the servers have stopped, so
  // nothing sends any more, and the waits still open end as expired.
  cleanups.Push([driver = inj.DriverBll] { driver->Stop(); });
  // The connected drivers are reported until the Driver stops.
  cleanups.Push(
      [handle = model::CollectConnected(inj.DriverBll->Service())]() mutable { handle.reset(); });
  inj.HttpRouter = BuildRouter(inj);
  inj.GrpcRouter = std::make_shared<router::GrpcRouter>(
      provider::ProviderDeps{inj.DriverBll, inj.EventBll, inj.InstructLogBll, inj.Auth,
                             inj.Roads.Admission, instance_base, inj.API});
  return std::make_pair(std::move(inj), cleanups.Release());
}

}  // namespace internal
