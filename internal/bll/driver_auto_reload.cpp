// The change tests of scheduled group reloads and the group helpers.
#include "internal/bll/driver_auto_reload.h"

#include <map>

#include "base/json.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// Anything that is not an object counts as zero keys, so null settings and an empty object compare
// as equal.
size_t KeyCount(const Json& v) { return v.is_object() ? v.size() : 0; }

// Entries of a list of objects by the text under `key`; entries without a text key are left
// out, a later duplicate replaces an earlier one.
std::map<std::string, const Json*> IndexBy(const std::optional<std::vector<Json>>& list,
                                           const char* key) {
  // The map points into `list` instead of copying entries, so it must not outlive the list it was
  // built from.
  std::map<std::string, const Json*> out;
  if (!list) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto it = e.find(key);
    if (it != e.end() && it->is_string()) out[it->get<std::string>()] = &e;
  }
  return out;
}

// True when a saved object has a key missing or different in `fresh`, or the key counts differ.
bool ObjectChanged(const Json& saved, const Json& fresh) {
  // With equal key counts, finding each saved key in `fresh` proves the key sets match, so keys
  // added in `fresh` need no second pass: {"a":1} against {"a":1,"b":2} already differs here, 1
  // against 2.
  if (KeyCount(saved) != KeyCount(fresh)) return true;
  if (!saved.is_object()) return false;
  for (const auto& [k, v] : saved.items()) {
    auto it = fresh.find(k);
    if (it == fresh.end() || *it != v) return true;
  }
  return false;
}

// An absent list has length 0 and so equals an empty one. After the length test, entries are
// matched by key, not position: one tag whose id goes from "7" to "8" keeps the length at 1 but
// misses the lookup, which reports a change.
bool ListChanged(const std::optional<std::vector<Json>>& saved,
                 const std::optional<std::vector<Json>>& fresh, const char* key) {
  if ((saved ? saved->size() : 0) != (fresh ? fresh->size() : 0)) return true;
  auto old_index = IndexBy(saved, key);
  auto new_index = IndexBy(fresh, key);
  for (const auto& [id, entry] : old_index) {
    auto it = new_index.find(id);
    if (it == new_index.end() || ObjectChanged(*entry, *it->second)) return true;
  }
  return false;
}

}  // namespace

const entity::DriverInstanceSchema* GroupHead(
    const std::vector<entity::DriverInstanceSchema>& instances) {
  const entity::DriverInstanceSchema* head = nullptr;
  for (const auto& i : instances) {
    // There is no break, so a later match overwrites an earlier one. The pointer refers to an
    // element of the caller's vector and is valid only while that vector is unchanged.
    if (i.runMode == "one" || i.runMode == "cluster") head = &i;
  }
  return head;
}

Json GroupDevice(const std::vector<entity::DriverInstanceSchema>& instances) {
  const auto* head = GroupHead(instances);
  return head != nullptr ? head->device : Json();
}

bool AutoReloadRunning::diffDevice(const entity::DeviceSchema& saved,
                                   const entity::DeviceSchema& fresh) {
  // The tests run left to right and stop at the first difference, so the lists are indexed only
  // when the settings match.
  return ObjectChanged(saved.settings, fresh.settings) ||
         ListChanged(saved.tags, fresh.tags, "id") ||
         ListChanged(saved.commands, fresh.commands, "name");
}

bool AutoReloadRunning::diff(const std::vector<entity::TableSchema>& saved,
                             const std::vector<entity::TableSchema>& fresh) {
  if (saved.size() != fresh.size()) return true;
  std::map<std::string, const entity::TableSchema*> fresh_tables;
  // Both indexes hold pointers into the arguments; of tables sharing an id, the last one is kept.
  for (const auto& t : fresh) fresh_tables[t.id] = &t;
  std::map<std::string, const entity::TableSchema*> saved_tables;
  for (const auto& t : saved) saved_tables[t.id] = &t;
  for (const auto& [id, old] : saved_tables) {
    auto it = fresh_tables.find(id);
    if (it == fresh_tables.end()) return true;
    const auto& now = *it->second;
    if (diffDevice(old->device, now.device)) return true;
    // A shared empty list stands in for absent `devices`, so null and empty compare as equal and
    // the references below bind without copying any records.
    static const std::vector<entity::TableDataSchema> kNone;
    const auto& old_records = old->devices ? *old->devices : kNone;
    const auto& new_records = now.devices ? *now.devices : kNone;
    if (old_records.size() != new_records.size()) return true;
    std::map<std::string, const entity::TableDataSchema*> by_id;
    for (const auto& r : new_records) by_id[r.id] = &r;
    for (const auto& r : old_records) {
      auto found = by_id.find(r.id);
      // The end() test must come first, because the later operands dereference `found`.
      if (found == by_id.end() || found->second->name != r.name ||
          diffDevice(r.device, found->second->device)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace bll
