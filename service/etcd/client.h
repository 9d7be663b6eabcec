// etcd v3 client over etcd's gRPC API: key-value reads and writes, leases with keep-alive,
// prefix watches. One client is shared by configuration loading, registration and discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "service/util/context.h"

namespace etcd {

struct Settings {
  std::vector<std::string> Endpoints;  // "host:port" or "http://host:port"
  int64_t DialTimeout = 0;             // seconds; 0 waits without bound
  std::string Username;
  std::string Password;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t lease = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Connects and returns once the connection is established (blocking dial bounded by
  // DialTimeout). Fails without endpoints.
  static errors::Result<std::shared_ptr<Client>> New(const Settings& settings);

  // Every key beginning with `prefix`, in ascending key order.
  virtual errors::Result<std::vector<KeyValue>> GetPrefix(const util::Context& ctx,
                                                          const std::string& prefix) = 0;
  virtual errors::Result<std::optional<KeyValue>> Get(const util::Context& ctx,
                                                      const std::string& key) = 0;
  virtual errors::Status Put(const util::Context& ctx, const std::string& key,
                             const std::string& value, int64_t lease = 0) = 0;
  virtual errors::Status Delete(const util::Context& ctx, const std::string& key) = 0;

  // Closes the connection; later calls fail.
  virtual errors::Status Close() = 0;
};

}  // namespace etcd
