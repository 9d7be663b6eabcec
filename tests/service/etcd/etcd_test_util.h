// Helpers of the etcd tests: a recorder of watch events and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/etcd/client.h"

namespace etcdtest {

// Client settings for `endpoints`, dialling at most `timeout` seconds.
inline etcd::Settings Dial(std::vector<std::string> endpoints, int64_t timeout = 5,
                           std::string user = "", std::string password = "") {
  etcd::Settings s;
  s.Endpoints = std::move(endpoints);
  s.DialTimeout = timeout;
  s.Username = std::move(user);
  s.Password = std::move(password);
  return s;
}

// Polls `pred` until it holds or `bound` passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Records the events a watch reports.
class EventLog {
 public:
  etcd::Client::WatchFn Callback() {
    return [this](const etcd::WatchEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }

  // Waits until at least `n` events arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return events_.size() >= n; });
  }

  // Waits until applying the events in order gives `want` (keys without `strip`).
  bool WaitForState(const std::map<std::string, std::string>& want, const std::string& strip,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return StateLocked(strip) == want; });
  }

  // "put k=v;delete k;..." with `strip` removed from the front of each key.
  std::string Dump(const std::string& strip = "") {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) {
      std::string key = e.key.starts_with(strip) ? e.key.substr(strip.size()) : e.key;
      if (e.type == etcd::WatchEvent::Type::kPut) {
        out += "put " + key + "=" + e.value + ";";
      } else {
        out += "delete " + key + ";";
      }
    }
    return out;
  }

 private:
  std::map<std::string, std::string> StateLocked(const std::string& strip) const {
    std::map<std::string, std::string> state;
    for (const auto& e : events_) {
      std::string key = e.key.starts_with(strip) ? e.key.substr(strip.size()) : e.key;
      if (e.type == etcd::WatchEvent::Type::kPut) {
        state[key] = e.value;
      } else {
        state.erase(key);
      }
    }
    return state;
  }

  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<etcd::WatchEvent> events_;
};

}  // namespace etcdtest
