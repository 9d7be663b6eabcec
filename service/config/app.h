// App: the settings every platform service understands, section by section. Field names are the
// keys of the configuration sources (matched without regard to case). Sections that this service
// does not use are kept as the raw settings tree so that files setting them still load.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/config/tree.h"

namespace config {

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

struct EtcdSection {
  TextList Endpoints;
  int64_t DialTimeout = 0;  // seconds; 0 waits without bound
  std::string Username;
  std::string Password;
};

struct LogSection {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;        // minutes
  int64_t RotationTime = 0;  // minutes
  int64_t RotationSize = 0;  // bytes
  uint64_t RotationCount = 0;
  bool EnableHook = false;
  TextList HookLevels;
  std::string Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct MySQLSection {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
};

struct PostgresSection {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
};

struct Sqlite3Section {
  std::string Path;
};

struct DatabaseSection {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  int64_t MaxLifetime = 0;  // seconds
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  MySQLSection MySQL;
  PostgresSection Postgres;
  Sqlite3Section Sqlite3;
};

struct JWTAuthSection {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;  // seconds
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  // HTTP side: refuse a token whose project differs from the request's `x-request-project`, as
  // the gRPC side always does. Off by default: callers may rely on the lenient behaviour.
  bool CheckProject = false;
};

struct RedisSection {
  std::string Type;
  TextList Addrs;
  std::string Password;
  int64_t PoolSize = 0;
};

struct HTTPSection {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;  // seconds
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  // Open connections served at once; more are answered 503 and closed. 0: 1024.
  int64_t MaxConnections = 0;
};

struct GRPCSection {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds
  int64_t Limit = 0;    // mebibytes
  // TLS with required client certificates: all three set, or none (plain connections).
  std::string CertFile;      // PEM certificate chain of the server
  std::string KeyFile;       // PEM private key of the server
  std::string ClientCAFile;  // PEM CA certificates that client certificates must chain to
};

struct ServerSection {
  TextMap Metadata;
  HTTPSection HTTP;
  GRPCSection GRPC;
};

struct EndpointSection {
  TextMap Metadata;
  std::string Host;
};

struct RootSection {
  std::string UserName;
};

struct CORSSection {
  bool Enable = false;
  TextList AllowOrigins;
  TextList AllowMethods;
  TextList AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};

struct GZIPSection {
  bool Enable = false;
  TextList ExcludedExtentions;  // spelled as the shared record spells it
  TextList ExcludedPaths;
};

struct APIServiceSection {
  TextMap Metadata;
};

struct APISection {
  TextMap Metadata;
  std::map<std::string, APIServiceSection> Services;
  std::string Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds
};

struct PprofSection {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
};

// The metrics endpoint (GET <prefix>/metrics).
struct MetricsSection {
  // When set, scrapers must send `Authorization: Bearer <Token>`; empty: the endpoint is open.
  std::string Token;
};

struct App {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;  // etcd key prefix of the shared configuration
  EtcdSection Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  Tree Captcha;  // not used by this service
  LogSection Log;
  DatabaseSection Database;
  JWTAuthSection JWTAuth;
  RedisSection Redis;
  ServerSection Server;
  std::vector<EndpointSection> Endpoints;
  std::string LocaleDir;
  RootSection Root;
  CORSSection CORS;
  GZIPSection GZIP;
  Tree Casbin;       // not used by this service
  Tree RateLimiter;  // not used by this service
  APISection API;
  Tree Flow;        // not used by this service
  Tree FileServer;  // not used by this service
  Tree MQ;          // not used by this service
  Tree TSDB;        // not used by this service
  PprofSection Pprof;
  MetricsSection Metrics;
};

}  // namespace config

#include "service/config/app_fields.h"
