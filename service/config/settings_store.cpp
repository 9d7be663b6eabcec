// The process-wide settings store.
#include "service/config/settings_store.h"

namespace config {

// Keeps one settings tree behind a mutex and returns copies of it, so a caller can decode its
// result while another thread merges.
errors::Result<Tree> SettingsStore::Merge(const Tree& tree) {
  if (!tree.is_object()) {
    return errors::Fail(errors::Error::Newf("settings of type {} are not a map", tree.type_name()));
  }
  std::lock_guard lock(mu_);
  MergeTree(settings_, tree);
  return settings_;
}

Tree SettingsStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

SettingsStore& ProcessSettings() {
  static SettingsStore store;
  return store;
}

}  // namespace config
