// Scheduled group reloads: registration of a group's job with the cron scheduler, the job that
// reloads the group when its device configuration or tables changed, and the change tests.
#include "internal/bll/driver_auto_reload.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <map>

#include "base/json.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance_base.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// What a registered job captured, and the state it compares against (updated only after a
// successful reload). One run at a time owns it: a tick that finds the last run's documents
// still out to drivers is skipped.
struct JobState {
  std::string project;
  std::string group;
  std::string driver_type;  // of the first instance of the captured list
  std::vector<entity::DriverInstanceSchema> instances;
  entity::DeviceSchema device;
  std::vector<entity::TableSchema> tables;
  std::atomic<bool> running{false};
};

// One tick of a group's job: the reads on the scheduler's thread, the documents sent without a
// thread waiting for the drivers.
void RunJob(Driver& driver, const std::shared_ptr<JobState>& s) {
  if (s->running.exchange(true)) {
    logger::Debugf("定时重载项目: {}, 实例: {} 上次重载尚未结束", s->project, s->group);
    return;
  }
  auto release = [s] { s->running = false; };
  auto wait = driver.Settings().AnswerWait;
  if (wait <= std::chrono::milliseconds::zero()) wait = std::chrono::seconds(60);
  auto ctx = base::Context::Background().WithTimeout(wait);
  auto instances = driver.Deps().InstanceBase->QueryInstance(ctx, s->project, s->group);
  if (!instances) {
    logger::Errorf("定时重载项目: {}, 实例: {} 查询实例错误 {}", s->project, s->group,
                   instances.error().Text());
    return release();
  }
  Json device = GroupDevice(*instances);
  entity::DeviceSchema schema;
  if (auto st = base::CopyByJson(&device, &schema); !st) {
    logger::Errorf("定时重载项目: {}, 实例: {} 实例配置解析错误 {}", s->project, s->group,
                   st.error().Text());
    return release();
  }
  auto tables = driver.query(ctx, s->project, s->driver_type, s->group);
  if (!tables) {
    logger::Errorf("定时重载项目: {} ,实例: {} 查询配置错误 {}", s->project, s->group,
                   tables.error().Text());
    return release();
  }
  if (!AutoReloadRunning::diffDevice(s->device, schema) &&
      !AutoReloadRunning::diff(s->tables, *tables)) {
    return release();
  }
  auto fresh = std::make_shared<std::vector<entity::TableSchema>>(*tables);
  driver.SendConfigsAsync(
      ctx, s->project, s->instances, device, *tables,
      [s, schema = std::move(schema), fresh](errors::Status st) mutable {
        if (!st) {
          // The saved state stays as it was, so the next tick sees the change again and retries.
          logger::Errorf("定时重载项目: {} ,实例: {} 重载错误 {}", s->project, s->group,
                         st.error().Text());
        } else {
          s->device = std::move(schema);
          s->tables = std::move(*fresh);
        }
        s->running = false;
      });
}

size_t KeyCount(const Json& v) { return v.is_object() ? v.size() : 0; }

// Entries of a list of objects by the text under `key`; entries without a text key are left
// out, a later duplicate replaces an earlier one.
std::map<std::string, const Json*> IndexBy(const std::optional<std::vector<Json>>& list,
                                           const char* key) {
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
  if (KeyCount(saved) != KeyCount(fresh)) return true;
  if (!saved.is_object()) return false;
  for (const auto& [k, v] : saved.items()) {
    auto it = fresh.find(k);
    if (it == fresh.end() || *it != v) return true;
  }
  return false;
}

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
  return ObjectChanged(saved.settings, fresh.settings) ||
         ListChanged(saved.tags, fresh.tags, "id") ||
         ListChanged(saved.commands, fresh.commands, "name");
}

bool AutoReloadRunning::diff(const std::vector<entity::TableSchema>& saved,
                             const std::vector<entity::TableSchema>& fresh) {
  if (saved.size() != fresh.size()) return true;
  std::map<std::string, const entity::TableSchema*> fresh_tables;
  for (const auto& t : fresh) fresh_tables[t.id] = &t;
  std::map<std::string, const entity::TableSchema*> saved_tables;
  for (const auto& t : saved) saved_tables[t.id] = &t;
  for (const auto& [id, old] : saved_tables) {
    auto it = fresh_tables.find(id);
    if (it == fresh_tables.end()) return true;
    const auto& now = *it->second;
    if (diffDevice(old->device, now.device)) return true;
    static const std::vector<entity::TableDataSchema> kNone;
    const auto& old_records = old->devices ? *old->devices : kNone;
    const auto& new_records = now.devices ? *now.devices : kNone;
    if (old_records.size() != new_records.size()) return true;
    std::map<std::string, const entity::TableDataSchema*> by_id;
    for (const auto& r : new_records) by_id[r.id] = &r;
    for (const auto& r : old_records) {
      auto found = by_id.find(r.id);
      if (found == by_id.end() || found->second->name != r.name ||
          diffDevice(r.device, found->second->device)) {
        return true;
      }
    }
  }
  return false;
}

errors::Status AutoReloadRunning::autoReload(
    Driver& driver, const std::string& project_id, const std::string& group_id,
    const std::vector<entity::DriverInstanceSchema>& instances,
    const std::vector<entity::TableSchema>& tables) {
  std::lock_guard guard(lock);
  const auto& cron = driver.Deps().Cron;
  if (EntryID != 0 && cron) cron->Remove(EntryID);
  EntryID = 0;
  const auto* head = GroupHead(instances);
  if (head == nullptr || entity::EmptyJson(head->autoReload) || head->disable) return {};
  auto setting = entity::DriverInstanceAutoReload::FromJSON(head->autoReload);
  if (!setting) return errors::Fail(setting.error());
  if (setting->disable || setting->cronExpression.empty()) return {};
  auto state = std::make_shared<JobState>();
  if (auto st = base::CopyByJson(&head->device, &state->device); !st) return st;
  if (!cron) return errors::Fail(errors::Error::New("cron scheduler not configured"));
  state->project = project_id;
  state->group = group_id;
  state->driver_type = instances.front().driverType;
  state->instances = instances;
  state->tables = tables;
  auto job = [gate = driver.AutoReloadGateState(), d = &driver, state] {
    std::shared_lock open(gate->mu);
    if (gate->open) RunJob(*d, state);
  };
  auto id = cron->AddFuncExt(setting->cronExpression, std::move(job));
  if (!id) return errors::Fail(id.error());
  EntryID = *id;
  return {};
}

errors::Status Driver::autoReload(const std::string& project_id, const std::string& group_id,
                                  const std::vector<entity::DriverInstanceSchema>& instances,
                                  const std::vector<entity::TableSchema>& tables) {
  std::shared_ptr<AutoReloadRunning> running;
  {
    // One atomic find-or-store: two reloads of a new group share one entry.
    std::lock_guard guard(auto_reload_mu_);
    auto& slot = auto_reload_config_[group_id];
    if (!slot) slot = std::make_shared<AutoReloadRunning>();
    running = slot;
  }
  return running->autoReload(*this, project_id, group_id, instances, tables);
}

}  // namespace bll
