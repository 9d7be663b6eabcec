// SettingsStore: the merged settings of every loading pass. Each pass merges its tree over what
// the store holds and decodes the whole store into its record, so keys that only an earlier pass
// supplied are kept. ProcessSettings() is the store of the process.
#pragma once

#include <mutex>

#include "errors/error.h"
#include "service/config/tree.h"

namespace config {

class SettingsStore {
 public:
  // Merges the map `tree` over the stored settings and returns the result. Fails when `tree` is
  // not a map.
  errors::Result<Tree> Merge(const Tree& tree);
  Tree Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards settings_
  Tree settings_ = Tree::object();
};

SettingsStore& ProcessSettings();

}  // namespace config
