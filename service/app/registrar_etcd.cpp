// EtcdRegistry and its keepers: leased records that are written again when their lease is lost.
#include "service/app/registrar_etcd.h"

#include <condition_variable>
#include <random>
#include <thread>

#include "base/thread_name.h"
#include "logger/logger.h"

namespace app {

class EtcdRegistry::Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  Keeper(std::shared_ptr<etcd::Client> client, std::string key, std::string value,
         const RegistryOptions& options)
      : client_(std::move(client)),
        key_(std::move(key)),
        value_(std::move(value)),
        options_(options) {
    std::tie(ctx_, cancel_) = base::Context::Background().WithCancel();
  }

  // Writes the record once; on success keeps it from then on.
  errors::Status Start(const base::Context& ctx) {
    if (auto st = Write(ctx); !st) return st;
    std::lock_guard lock(mu_);
    thread_ = std::thread([self = shared_from_this()] {
      base::NameThisThread("registrar");
      self->Loop();
    });
    return {};
  }

  // Ends renewal and any restore attempt; returns once the keeper thread has finished.
  void Stop() {
    std::unique_ptr<etcd::Subscription> sub;
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      sub = std::move(sub_);
      t = std::move(thread_);
    }
    cancel_();
    cv_.notify_all();
    sub.reset();  // outside mu_: stopping waits for a running OnLost, which takes mu_
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();
  }

 private:
  // A new lease, the record under it, and renewal of that lease.
  errors::Status Write(const base::Context& ctx) {
    auto lease = client_->Grant(ctx, options_.TTL.count());
    if (!lease) return errors::Fail(lease.error());
    if (auto st = client_->Put(ctx, key_, value_, lease->id); !st) return st;
    std::weak_ptr<Keeper> weak = weak_from_this();
    auto sub = client_->KeepAlive(*lease, [weak](const errors::Error& why) {
      if (auto self = weak.lock()) self->OnLost(why);
    });
    if (!sub) return errors::Fail(sub.error());
    std::unique_ptr<etcd::Subscription> old;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};  // `sub` ends with this scope
      old = std::exchange(sub_, std::move(*sub));
    }
    return {};
  }

  void OnLost(const errors::Error& why) {
    logger::Warnf("etcd registration {} lost: {}", key_, why.Text());
    {
      std::lock_guard lock(mu_);
      lost_ = true;
    }
    cv_.notify_all();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || lost_; });
      if (stopping_) return;
      lost_ = false;
      lock.unlock();
      bool restored = Restore();
      lock.lock();
      if (!restored) return;
    }
  }

  // Writes the record again until that succeeds; false when stopped or out of attempts.
  bool Restore() {
    for (int attempts = 1;; ++attempts) {
      auto st = Write(ctx_.WithTimeout(options_.AttemptTimeout));
      if (st) {
        logger::Infof("etcd registration {} restored", key_);
        return true;
      }
      if (ctx_.Done()) return false;
      logger::Errorf("etcd registration {}: attempt {} failed: {}", key_, attempts,
                     st.error().Text());
      if (options_.MaxRetry > 0 && attempts >= options_.MaxRetry) return false;
      if (!Sleep(Backoff(attempts))) return false;
    }
  }

  std::chrono::milliseconds Backoff(int attempts) {
    thread_local std::mt19937 rng{std::random_device{}()};
    int n = std::min(attempts, options_.MaxBackoffExponent);
    int k = std::uniform_int_distribution<int>(0, n)(rng);
    return options_.BackoffUnit * (int64_t{1} << k);
  }

  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  const std::shared_ptr<etcd::Client> client_;
  const std::string key_;
  const std::string value_;
  const RegistryOptions options_;
  base::Context ctx_;             // cancelled by Stop: ends a restore attempt in progress
  std::function<void()> cancel_;  // cancels ctx_
  std::mutex mu_;                 // guards stopping_, lost_, sub_, thread_
  std::condition_variable cv_;
  bool stopping_ = false;
  bool lost_ = false;
  std::unique_ptr<etcd::Subscription> sub_;
  std::thread thread_;
};

EtcdRegistry::EtcdRegistry(std::shared_ptr<etcd::Client> client, RegistryOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

EtcdRegistry::~EtcdRegistry() {
  std::map<std::string, std::shared_ptr<Keeper>> keepers;
  {
    std::lock_guard lock(mu_);
    keepers.swap(keepers_);
  }
  for (auto& [key, keeper] : keepers) keeper->Stop();
}

errors::Status EtcdRegistry::Register(const base::Context& ctx, const ServiceInstance& instance) {
  auto key = Key(instance);
  std::shared_ptr<Keeper> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = keepers_.find(key); it != keepers_.end()) {
      old = std::move(it->second);
      keepers_.erase(it);
    }
  }
  // The old keeper must not write the record back after the new one did.
  if (old) old->Stop();
  auto keeper = std::make_shared<Keeper>(client_, key, InstanceJSON(instance), options_);
  if (auto st = keeper->Start(ctx); !st) return st;
  std::shared_ptr<Keeper> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(keepers_[key], keeper);
  }
  if (replaced) replaced->Stop();
  return {};
}

errors::Status EtcdRegistry::Deregister(const base::Context& ctx, const ServiceInstance& instance) {
  std::map<std::string, std::shared_ptr<Keeper>> keepers;
  {
    std::lock_guard lock(mu_);
    keepers.swap(keepers_);
  }
  for (auto& [key, keeper] : keepers) keeper->Stop();
  return client_->Delete(ctx, Key(instance));
}

}  // namespace app
