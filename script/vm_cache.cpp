// The interpreter cache. Dropped interpreters are released outside the lock: releasing one
// hands work to its script thread.
#include "script/vm_cache.h"

#include <vector>

#include "script/runner.h"

namespace script {

VmCache::~VmCache() { Clear(); }

void VmCache::Drop(Entries::iterator it, std::shared_ptr<JSvm>& dropped) {
  dropped = std::move(it->second.vm);
  uses_.erase(it->second.use);
  entries_.erase(it);
}

std::shared_ptr<JSvm> VmCache::Get(const std::string& id) {
  std::shared_ptr<JSvm> expired;  // released after the lock, declared before it
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto now = Clock::now();
  if (now >= it->second.expires) {
    Drop(it, expired);
    return nullptr;
  }
  it->second.expires = now + expiry_;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.vm;
}

void VmCache::Set(const std::string& id, std::shared_ptr<JSvm> vm) {
  std::shared_ptr<JSvm> evicted;  // released after the lock, as is the replaced `vm`
  std::lock_guard lock(mu_);
  auto [it, added] = entries_.try_emplace(id);
  Entry& e = it->second;
  std::swap(e.vm, vm);
  e.expires = Clock::now() + expiry_;
  if (added) {
    uses_.push_front(id);
    e.use = uses_.begin();
  } else {
    uses_.splice(uses_.begin(), uses_, e.use);
  }
  if (max_entries_ > 0 && entries_.size() > max_entries_) {
    Drop(entries_.find(uses_.back()), evicted);
  }
}

size_t VmCache::Sweep() {
  std::vector<std::shared_ptr<JSvm>> dropped;
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now >= it->second.expires) Drop(it, dropped.emplace_back());
    it = next;
  }
  return dropped.size();
}

size_t VmCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void VmCache::Clear() {
  Entries dropped;
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
  uses_.clear();
}

}  // namespace script
