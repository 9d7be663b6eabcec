// VmCache: the interpreter cache, script id to interpreter, each entry living for a fixed time
// after it was last stored or found, and at most a fixed number of entries: storing one more
// drops the least recently used. Safe for concurrent use.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace script {

class JSvm;

class VmCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_entries` 0: no bound on the number of entries.
  VmCache(Clock::duration expiry, size_t max_entries)
      : expiry_(expiry), max_entries_(max_entries) {}
  ~VmCache();

  // The interpreter under `id` unless absent or expired; finding it restarts its lifetime and
  // makes it the most recently used.
  std::shared_ptr<JSvm> Get(const std::string& id);
  // Stores `vm` under `id` with a fresh lifetime as the most recently used, replacing any entry;
  // over the bound, the least recently used entry is dropped.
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
    std::list<std::string>::iterator use;  // its place in uses_
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // Drops `it` (mu_ held), handing its interpreter to `dropped` to release after the lock.
  void Drop(Entries::iterator it, std::shared_ptr<JSvm>& dropped);

  const Clock::duration expiry_;
  const size_t max_entries_;
  mutable std::mutex mu_;  // guards entries_, uses_
  Entries entries_;
  std::list<std::string> uses_;  // ids, most recently used first
};

}  // namespace script
