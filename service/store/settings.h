// Settings of the relational store: the `Database` section of the configuration.
#pragma once

#include <string>

namespace store {

struct MySQLSettings {
  std::string Host;
  int Port = 3306;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;  // "charset=utf8mb4&timeout=10s&readTimeout=30s&writeTimeout=30s"
};

struct PostgresSettings {
  std::string Host;
  int Port = 5432;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
};

struct Sqlite3Settings {
  std::string Path;
};

struct Settings {
  std::string DBType;              // "mysql", "postgres" or "sqlite3"
  bool Debug = false;              // log every statement (without its values)
  int LogLevel = 0;                // 1 silent, 2 errors, 3 warnings, 4 all statements; 0 means 3
  int MaxLifetime = 0;             // seconds a pooled connection lives; <= 0: no limit
  int MaxOpenConns = 0;            // <= 0: no limit
  int MaxIdleConns = 0;            // <= 0: 2 (the pool's default); never more than MaxOpenConns
  std::string TablePrefix;         // read by the configuration, not used by the store
  bool EnableAutoMigrate = false;  // read by the configuration, not used by the store
  MySQLSettings MySQL;
  PostgresSettings Postgres;
  Sqlite3Settings Sqlite3;
  // Longest wait for a free pooled connection when the caller's context has no earlier deadline.
  int AcquireTimeoutSeconds = 30;
  // Longest wait for a new connection to be established (MySQL and PostgreSQL).
  int ConnectTimeoutSeconds = 10;
};

}  // namespace store
