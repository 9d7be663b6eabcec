// etcd v3 client over etcd's gRPC API: key-value reads and writes, leases with keep-alive,
// prefix watches. One client is shared by configuration loading, registration and discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/error.h"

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

// A lease as granted: its id and the time to live the server chose, in seconds.
struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  std::string key;
  std::string value;  // empty for kDelete
};

// A running background activity of the client (a keep-alive, a watch). Stop() ends it and
// returns once its callback is no longer running and will not run again; called from inside that
// callback it only marks the activity stopped. Destroying the handle stops it as well.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Stop() = 0;
};

// Text of the error `New` fails with when no endpoint is configured.
inline constexpr const char* kErrNoEndpoints = "etcdclient: no available endpoints";

// Every call honours its context: cancellation ends it, and it fails once the deadline passes
// (30 seconds when the context has none). While etcd is unreachable, a call waits for the
// connection to come back within that deadline rather than failing at once.
class Client {
 public:
  using LostFn = std::function<void(const errors::Error& why)>;
  using WatchFn = std::function<void(const WatchEvent& event)>;

  virtual ~Client() = default;

  // Connects and returns once the connection is established (blocking dial bounded by
  // DialTimeout). Fails without endpoints. With a user name, authenticates and sends the token
  // with every call.
  static errors::Result<std::shared_ptr<Client>> New(const Settings& settings);

  // Every key beginning with `prefix`, in ascending key order.
  virtual errors::Result<std::vector<KeyValue>> GetPrefix(const base::Context& ctx,
                                                          const std::string& prefix) = 0;
  virtual errors::Result<std::optional<KeyValue>> Get(const base::Context& ctx,
                                                      const std::string& key) = 0;
  // Writes `key`; with a non-zero `lease` the key is deleted when the lease ends.
  virtual errors::Status Put(const base::Context& ctx, const std::string& key,
                             const std::string& value, int64_t lease = 0) = 0;
  virtual errors::Status Delete(const base::Context& ctx, const std::string& key) = 0;

  // A new lease of `ttl` seconds.
  virtual errors::Result<Lease> Grant(const base::Context& ctx, int64_t ttl) = 0;
  // Ends the lease at once, deleting the keys attached to it.
  virtual errors::Status Revoke(const base::Context& ctx, int64_t lease) = 0;

  // Renews `lease` continuously (all keep-alives of the client share one stream). When renewal
  // stops for good (the server no longer knows the lease, or no renewal succeeded before the
  // lease's time ran out) `on_lost` is called once, on a thread of the client; it must not block
  // for long. Stopping the subscription or closing the client ends renewal without a report.
  virtual errors::Result<std::unique_ptr<Subscription>> KeepAlive(const Lease& lease,
                                                                  LostFn on_lost) = 0;

  // Watches every key beginning with `prefix`. The callback first receives one kPut per existing
  // key (a read of the prefix), then every change as it happens. When the watch stream is lost,
  // it is re-established after a fresh read, and the callback receives the difference (kPut for
  // new or changed keys, kDelete for vanished ones). Callbacks run one at a time on a thread of
  // the watch.
  virtual errors::Result<std::unique_ptr<Subscription>> WatchPrefix(const std::string& prefix,
                                                                    WatchFn callback) = 0;

  // Closes the connection and ends every keep-alive and watch; later calls fail.
  virtual errors::Status Close() = 0;
};

// The client together with its clean-up, which closes it and logs a failure to close.
struct Connection {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};
errors::Result<Connection> NewWithCleanup(const Settings& settings);

}  // namespace etcd
