// VmCache: the interpreter cache, script id to interpreter, each entry living for a fixed time
// after it was last stored or found. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace script {

class JSvm;

class VmCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit VmCache(Clock::duration expiry) : expiry_(expiry) {}
  ~VmCache();

  // The interpreter under `id` unless absent or expired; finding it restarts its lifetime.
  std::shared_ptr<JSvm> Get(const std::string& id);
  // Stores `vm` under `id` with a fresh lifetime, replacing any entry.
  void Set(const std::string& id, std::shared_ptr<JSvm> vm);
  // Removes the expired entries; returns how many.
  size_t Sweep();
  size_t Size() const;
  // Removes every entry.
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<JSvm> vm;
    Clock::time_point expires;
  };

  const Clock::duration expiry_;
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace script
