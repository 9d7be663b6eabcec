// The etcd client: key-value calls over the connection, leases through the lessor, watches.
#include "service/etcd/client.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/etcd/conn.h"
#include "service/etcd/lessor.h"
#include "service/etcd/watcher.h"

namespace etcd {
namespace {

using internal::Conn;
using internal::Endpoint;

class WatchHandle : public Subscription {
 public:
  // Shares ownership of the watch with the caller's handle, while the client's own list refers to
  // the watch only weakly.
  explicit WatchHandle(std::shared_ptr<internal::PrefixWatch> watch) : watch_(std::move(watch)) {}
  // Dropping the handle ends the watch. An explicit Stop(), this destructor and the client's
  // Close() can all reach the same watch, so PrefixWatch::Stop has to tolerate repeated calls.
  ~WatchHandle() override { Stop(); }
  void Stop() override { watch_->Stop(); }

 private:
  std::shared_ptr<internal::PrefixWatch> watch_;
};

class ClientImpl : public Client {
 public:
  // The lessor is built from the member conn_, because the parameter has been moved from by then.
  // This relies on conn_ being declared before lessor_.
  explicit ClientImpl(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)), lessor_(std::make_shared<internal::Lessor>(conn_)) {}
  // After an explicit Close() this second one only returns the "client is closed" error, which a
  // destructor has nobody to report to.
  ~ClientImpl() override { (void)Close(); }

  errors::Result<std::vector<KeyValue>> GetPrefix(const base::Context& ctx,
                                                  const std::string& prefix) override {
    auto resp = conn_->RangePrefix(ctx, prefix);
    if (!resp) return errors::Fail(resp.error());
    std::vector<KeyValue> out;
    out.reserve(resp->kvs_size());
    // Keeps the ascending key order that RangePrefix asks the server for.
    for (const auto& kv : resp->kvs()) out.push_back({kv.key(), kv.value(), kv.lease()});
    return out;
  }

  errors::Result<std::optional<KeyValue>> Get(const base::Context& ctx,
                                              const std::string& key) override {
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    etcdserverpb::RangeResponse resp;
    auto st = conn_->Call(ctx, fmt::format("get \"{}\"", key),
                          [&](auto& cc, Endpoint& ep) { return ep.kv->Range(&cc, req, &resp); });
    if (!st) return errors::Fail(st.error());
    // A missing key is a success with an empty optional, not an error. The request names no range
    // end, so the response holds at most one key.
    if (resp.kvs().empty()) return std::optional<KeyValue>();
    const auto& kv = resp.kvs(0);
    return std::optional<KeyValue>(KeyValue{kv.key(), kv.value(), kv.lease()});
  }

  errors::Status Put(const base::Context& ctx, const std::string& key, const std::string& value,
                     int64_t lease) override {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    // Zero is etcd's value for "no lease": such a key stays until it is deleted.
    req.set_lease(lease);
    etcdserverpb::PutResponse resp;
    return conn_->Call(ctx, fmt::format("put \"{}\"", key),
                       [&](auto& cc, Endpoint& ep) { return ep.kv->Put(&cc, req, &resp); });
  }

  errors::Status Delete(const base::Context& ctx, const std::string& key) override {
    etcdserverpb::DeleteRangeRequest req;
    req.set_key(key);
    etcdserverpb::DeleteRangeResponse resp;
    // The count of deleted keys in the response is not looked at, so deleting a key that does not
    // exist succeeds too.
    return conn_->Call(ctx, fmt::format("delete \"{}\"", key),
                       [&](auto& cc, Endpoint& ep) { return ep.kv->DeleteRange(&cc, req, &resp); });
  }

  errors::Result<Lease> Grant(const base::Context& ctx, int64_t ttl) override {
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    etcdserverpb::LeaseGrantResponse resp;
    auto st = conn_->Call(ctx, "grant lease", [&](auto& cc, Endpoint& ep) {
      return ep.lease->LeaseGrant(&cc, req, &resp);
    });
    if (!st) return errors::Fail(st.error());
    // The response has an error field of its own, so a call that succeeded as an RPC can still
    // carry a refusal.
    if (!resp.error().empty()) {
      return errors::Fail(errors::Error::Newf("etcd grant lease: {}", resp.error()));
    }
    // The ttl is the server's, which may differ from the one requested; renewal has to be timed by
    // this value.
    return Lease{resp.id(), resp.ttl()};
  }

  errors::Status Revoke(const base::Context& ctx, int64_t lease) override {
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(lease);
    etcdserverpb::LeaseRevokeResponse resp;
    return conn_->Call(ctx, fmt::format("revoke lease {}", lease), [&](auto& cc, Endpoint& ep) {
      return ep.lease->LeaseRevoke(&cc, req, &resp);
    });
  }

  errors::Result<std::unique_ptr<Subscription>> KeepAlive(const Lease& lease,
                                                          LostFn on_lost) override {
    return lessor_->KeepAlive(lease, std::move(on_lost));
  }

  errors::Result<std::unique_ptr<Subscription>> WatchPrefix(const std::string& prefix,
                                                            WatchFn callback) override {
    // Held from the closed check until the watch is listed. Either Close() finds the watch in the
    // list, or this call sees the closed connection; otherwise a watch could start just after
    // Close() had emptied the list and keep running.
    std::lock_guard lock(mu_);
    if (conn_->Closed()) return errors::Fail(Conn::ClosedError("watch"));
    // Drops entries whose watch is gone, so that the list does not grow with every watch ever
    // started.
    std::erase_if(watches_, [](const auto& w) { return w.expired(); });
    auto watch = internal::PrefixWatch::Start(conn_, prefix, std::move(callback));
    // The weak entry must be made before the next line moves `watch` into the handle and leaves it
    // null.
    watches_.push_back(watch);
    return std::make_unique<WatchHandle>(std::move(watch));
  }

  errors::Status Close() override {
    std::vector<std::weak_ptr<internal::PrefixWatch>> watches;
    {
      // Check and close form one step under the lock, so of two concurrent calls one closes and
      // the other gets the error.
      std::lock_guard lock(mu_);
      if (conn_->Closed()) return errors::Fail(Conn::ClosedError("close"));
      conn_->Close();
      // The list is taken out so that the watches are stopped without mu_. Stop() waits for a
      // running callback, and a callback that is itself calling WatchPrefix would wait for mu_ in
      // turn: a deadlock.
      watches.swap(watches_);
    }
    lessor_->Stop();
    for (auto& w : watches) {
      // lock() yields null for a watch that has already been destroyed.
      if (auto watch = w.lock()) watch->Stop();
    }
    return {};
  }

 private:
  const std::shared_ptr<Conn> conn_;
  const std::shared_ptr<internal::Lessor> lessor_;
  std::mutex mu_;  // guards watches_ and orders WatchPrefix against Close
  std::vector<std::weak_ptr<internal::PrefixWatch>> watches_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> Client::New(const Settings& settings) {
  auto conn = Conn::Dial(settings);
  if (!conn) return errors::Fail(conn.error());
  return std::make_shared<ClientImpl>(std::move(*conn));
}

errors::Result<Connection> NewWithCleanup(const Settings& settings) {
  auto client = Client::New(settings);
  if (!client) return errors::Fail(client.error());
  // The lambda holds its own reference, so the client lives at least as long as the clean-up
  // function. If the client was closed before, running the clean-up logs the "client is closed"
  // error.
  auto cleanup = [c = *client] {
    if (auto st = c->Close(); !st) {
      logger::Errorf("etcd close error: {}", st.error().Text());
    }
  };
  return Connection{*client, cleanup};
}

}  // namespace etcd
