// The interpreter cache. Dropped interpreters are released outside the lock: releasing one
// hands work to its script thread.
#include "script/vm_cache.h"

#include <vector>

#include "script/runner.h"

namespace script {

VmCache::~VmCache() { Clear(); }

std::shared_ptr<JSvm> VmCache::Get(const std::string& id) {
  std::shared_ptr<JSvm> expired;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto now = Clock::now();
  if (now >= it->second.expires) {
    expired = std::move(it->second.vm);  // released after the lock, declared before it
    entries_.erase(it);
    return nullptr;
  }
  it->second.expires = now + expiry_;
  return it->second.vm;
}

void VmCache::Set(const std::string& id, std::shared_ptr<JSvm> vm) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[id];
  std::swap(e.vm, vm);  // the replaced one is released after the lock
  e.expires = Clock::now() + expiry_;
}

size_t VmCache::Sweep() {
  std::vector<std::shared_ptr<JSvm>> dropped;
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now >= it->second.expires) {
      dropped.push_back(std::move(it->second.vm));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped.size();
}

size_t VmCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void VmCache::Clear() {
  std::unordered_map<std::string, Entry> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
}

}  // namespace script
