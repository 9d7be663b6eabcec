// Wiring: each component that holds a resource comes with its clean-up; the clean-ups run in
// reverse order of creation.
#include "internal/injector.h"

#include <thread>

#include "internal/config/config.h"
#include "logger/logger.h"
#include "service/config/scan.h"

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

// Handlers block on databases, platform calls and drivers: keep many workers.
constexpr size_t kWorkers = 64;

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

  // The workers are not joined at shutdown: a handler may wait on a driver, and the process
  // ends one second after the clean-ups whatever still runs.
  inj.Workers = std::make_shared<util::Executor>(kWorkers);

  inj.HttpRouter = std::make_shared<router::Router>();
  // A request to a driver made without a deadline (the reloads a connecting driver starts) is
  // bounded like an automatic reload run.
  inj.DriverBll =
      std::make_shared<bll::Driver>(bll::DriverSettings{std::chrono::seconds(cfg.Timeout)});
  inj.GrpcRouter = std::make_shared<router::GrpcRouter>(provider::ProviderDeps{inj.DriverBll});
  return std::make_pair(std::move(inj), cleanups.Release());
}

}  // namespace internal
