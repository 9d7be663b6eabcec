// The field lists of App and its sections, in declaration order. Decoding (case-insensitive keys,
// conversions) and JSON writing walk a record through these lists: `v(name, field)` per field.
#pragma once

#include "service/config/app.h"

namespace config {

// Pairs each settings key with the record member it fills, one overload per record type, so that
// decoding and JSON writing share a single list. A visitor's call gets the key and a mutable
// reference; when the member is itself a section, the Decoder or Encoder starts a new visitor and
// calls the overload for that type, so one call on App reaches the nested records. A member left
// out of its list is neither filled nor written. The key text also ends up in error paths, in the
// JSON output and in the check for secret names.
template <typename V>
void Fields(V& v, EtcdSection& s) {
  v("Endpoints", s.Endpoints);
  v("DialTimeout", s.DialTimeout);
  v("Username", s.Username);
  v("Password", s.Password);
}

template <typename V>
void Fields(V& v, LogSection& s) {
  v("Level", s.Level);
  v("Format", s.Format);
  v("Output", s.Output);
  v("OutputFile", s.OutputFile);
  v("MaxAge", s.MaxAge);
  v("RotationTime", s.RotationTime);
  v("RotationSize", s.RotationSize);
  v("RotationCount", s.RotationCount);
  v("EnableHook", s.EnableHook);
  v("HookLevels", s.HookLevels);
  v("Hook", s.Hook);
  v("HookMaxThread", s.HookMaxThread);
  v("HookMaxBuffer", s.HookMaxBuffer);
}

template <typename V>
void Fields(V& v, MySQLSection& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("User", s.User);
  v("Password", s.Password);
  v("DBName", s.DBName);
  v("Parameters", s.Parameters);
}

template <typename V>
void Fields(V& v, PostgresSection& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("User", s.User);
  v("Password", s.Password);
  v("DBName", s.DBName);
  v("SSLMode", s.SSLMode);
}

template <typename V>
void Fields(V& v, Sqlite3Section& s) {
  v("Path", s.Path);
}

// Nested sections extend the path one name at a time: a Port that cannot be decoded under MySQL is
// reported as Database.MySQL.Port when the walk started at App.
template <typename V>
void Fields(V& v, DatabaseSection& s) {
  v("Debug", s.Debug);
  v("LogLevel", s.LogLevel);
  v("DBType", s.DBType);
  v("MaxLifetime", s.MaxLifetime);
  v("MaxOpenConns", s.MaxOpenConns);
  v("MaxIdleConns", s.MaxIdleConns);
  v("TablePrefix", s.TablePrefix);
  v("EnableAutoMigrate", s.EnableAutoMigrate);
  v("MySQL", s.MySQL);
  v("Postgres", s.Postgres);
  v("Sqlite3", s.Sqlite3);
}

template <typename V>
void Fields(V& v, JWTAuthSection& s) {
  v("Enable", s.Enable);
  v("SigningMethod", s.SigningMethod);
  v("SigningKey", s.SigningKey);
  v("Expired", s.Expired);
  v("Store", s.Store);
  v("FilePath", s.FilePath);
  v("RedisDB", s.RedisDB);
  v("RedisPrefix", s.RedisPrefix);
  v("CheckProject", s.CheckProject);
}

template <typename V>
void Fields(V& v, RedisSection& s) {
  v("Type", s.Type);
  v("Addrs", s.Addrs);
  v("Password", s.Password);
  v("PoolSize", s.PoolSize);
}

template <typename V>
void Fields(V& v, HTTPSection& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Timeout", s.Timeout);
  v("CertFile", s.CertFile);
  v("KeyFile", s.KeyFile);
  v("ShutdownTimeout", s.ShutdownTimeout);
  v("MaxContentLength", s.MaxContentLength);
  v("MaxLoggerLength", s.MaxLoggerLength);
  v("MaxConnections", s.MaxConnections);
}

template <typename V>
void Fields(V& v, GRPCSection& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Timeout", s.Timeout);
  v("Limit", s.Limit);
  v("CertFile", s.CertFile);
  v("KeyFile", s.KeyFile);
  v("ClientCAFile", s.ClientCAFile);
}

template <typename V>
void Fields(V& v, ServerSection& s) {
  v("Metadata", s.Metadata);
  v("HTTP", s.HTTP);
  v("GRPC", s.GRPC);
}

template <typename V>
void Fields(V& v, EndpointSection& s) {
  v("Metadata", s.Metadata);
  v("Host", s.Host);
}

// Even a single field needs its own overload, because the Section and EncodableSection concepts
// accept a type only if a Fields call on it compiles.
template <typename V>
void Fields(V& v, RootSection& s) {
  v("UserName", s.UserName);
}

// Names need to be unique only within one list: MaxAge here and MaxAge in LogSection are told
// apart by the section they sit under.
template <typename V>
void Fields(V& v, CORSSection& s) {
  v("Enable", s.Enable);
  v("AllowOrigins", s.AllowOrigins);
  v("AllowMethods", s.AllowMethods);
  v("AllowHeaders", s.AllowHeaders);
  v("AllowCredentials", s.AllowCredentials);
  v("MaxAge", s.MaxAge);
}

template <typename V>
void Fields(V& v, GZIPSection& s) {
  v("Enable", s.Enable);
  // Settings must use exactly this spelling, apart from letter case; a key spelled differently
  // matches no field and is ignored without an error.
  v("ExcludedExtentions", s.ExcludedExtentions);
  v("ExcludedPaths", s.ExcludedPaths);
}

template <typename V>
void Fields(V& v, APIServiceSection& s) {
  v("Metadata", s.Metadata);
}

template <typename V>
void Fields(V& v, APISection& s) {
  v("Metadata", s.Metadata);
  v("Services", s.Services);
  v("Type", s.Type);
  v("ProjectId", s.ProjectId);
  v("AK", s.AK);
  // SK is one of the names the Encoder masks, so renaming this key means changing kSecretFields
  // too.
  v("SK", s.SK);
  v("Timeout", s.Timeout);
}

template <typename V>
void Fields(V& v, PprofSection& s) {
  v("Enable", s.Enable);
  v("Prefix", s.Prefix);
  v("Host", s.Host);
  v("Port", s.Port);
}

template <typename V>
void Fields(V& v, MetricsSection& s) {
  v("Token", s.Token);
}

// The names here are the root keys of the settings tree. The Decoder skips every call after its
// first failure, so a bad value inside Log leaves Version through Captcha already decoded and
// Database through Metrics untouched.
template <typename V>
void Fields(V& v, App& s) {
  v("Version", s.Version);
  v("ServerName", s.ServerName);
  v("RunMode", s.RunMode);
  v("EtcdConfig", s.EtcdConfig);
  v("Etcd", s.Etcd);
  v("PrintConfig", s.PrintConfig);
  v("Swagger", s.Swagger);
  v("Captcha", s.Captcha);
  v("Log", s.Log);
  v("Database", s.Database);
  v("JWTAuth", s.JWTAuth);
  v("Redis", s.Redis);
  v("Server", s.Server);
  v("Endpoints", s.Endpoints);
  v("LocaleDir", s.LocaleDir);
  v("Root", s.Root);
  v("CORS", s.CORS);
  v("GZIP", s.GZIP);
  v("Casbin", s.Casbin);
  v("RateLimiter", s.RateLimiter);
  v("API", s.API);
  v("Flow", s.Flow);
  v("FileServer", s.FileServer);
  v("MQ", s.MQ);
  v("TSDB", s.TSDB);
  v("Pprof", s.Pprof);
  v("Metrics", s.Metrics);
}

}  // namespace config
