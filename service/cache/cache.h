// Cache: an in-process key-value cache whose entries expire individually. Reads never return an
// expired entry; expired entries are also swept out during writes, at most once per sweep
// interval, so that a cache that is only written to does not grow without bound.
//
//   cache::Cache<nlohmann::json> flows(std::chrono::seconds(60));
//   flows.Set("project:指令事件", list);                // default lifetime
//   flows.Set("k", v, std::chrono::seconds(5));         // own lifetime
//   if (auto v = flows.Get("k")) use(*v);
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace cache {

template <typename V, typename Clock = std::chrono::steady_clock>
class Cache {
 public:
  using Duration = typename Clock::duration;
  // A lifetime that never ends.
  static constexpr Duration kNoExpiration = Duration::max();

  // `lifetime` is the default lifetime of an entry; `sweep_interval` how often a write also drops
  // every expired entry.
  explicit Cache(Duration lifetime, Duration sweep_interval = std::chrono::minutes(10))
      : lifetime_(lifetime), sweep_interval_(sweep_interval), last_sweep_(Clock::now()) {}

  void Set(const std::string& key, V value) { Set(key, std::move(value), lifetime_); }
  void Set(const std::string& key, V value, Duration lifetime) {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    SweepIfDue(now);
    entries_.insert_or_assign(key, Entry{std::move(value), ExpiryAt(now, lifetime)});
  }

  // The entry's value while it has not expired.
  std::optional<V> Get(const std::string& key) const {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  // Drops every expired entry.
  void DeleteExpired() {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    Sweep(now);
  }

  void Flush() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  // Entries held, expired ones not yet swept included.
  size_t ItemCount() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    std::optional<typename Clock::time_point> expires;  // none: never
  };

  static std::optional<typename Clock::time_point> ExpiryAt(typename Clock::time_point now,
                                                            Duration lifetime) {
    if (lifetime == kNoExpiration || lifetime > Clock::time_point::max() - now) return std::nullopt;
    return now + lifetime;
  }
  static bool Expired(const Entry& e, typename Clock::time_point now) {
    return e.expires && now >= *e.expires;
  }

  void SweepIfDue(typename Clock::time_point now) {
    if (now - last_sweep_ >= sweep_interval_) Sweep(now);
  }
  void Sweep(typename Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }

  const Duration lifetime_;
  const Duration sweep_interval_;
  mutable std::mutex mu_;  // guards entries_ and last_sweep_
  std::map<std::string, Entry> entries_;
  typename Clock::time_point last_sweep_;
};

}  // namespace cache
