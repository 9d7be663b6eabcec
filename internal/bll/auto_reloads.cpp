// AutoReloads: registration of a group's job with the cron scheduler, and the job that reloads
// the group when its device configuration or tables changed.
#include "internal/bll/auto_reloads.h"

#include <atomic>

#include "base/json.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/group_configs.h"
#include "internal/bll/operation_metrics.h"
#include "logger/logger.h"
#include "service/cron/cron.h"

namespace bll {

// What a registered job captured, and the state it compares against (updated only after a
// successful reload). One run at a time owns it: a tick that finds the last run's documents
// still out to drivers is skipped.
struct AutoReloads::Job {
  std::string project;
  std::string group;
  std::string driver_type;  // of the first instance of the captured list
  std::vector<entity::DriverInstanceSchema> instances;
  entity::DeviceSchema device;
  std::vector<entity::TableSchema> tables;
  std::atomic<bool> running{false};
};

AutoReloads::AutoReloads(std::shared_ptr<cron::CustomCron> cron,
                         std::shared_ptr<DriverInstanceBase> instances, GroupConfigs& configs,
                         std::chrono::milliseconds answer_wait)
    : cron_(std::move(cron)),
      instances_(std::move(instances)),
      configs_(configs),
      answer_wait_(answer_wait) {}

errors::Status AutoReloads::Register(const std::string& project_id, const std::string& group_id,
                                     const std::vector<entity::DriverInstanceSchema>& instances,
                                     const std::vector<entity::TableSchema>& tables) {
  std::shared_ptr<AutoReloadRunning> running;
  {
    // One atomic find-or-store: two reloads of a new group share one entry.
    std::lock_guard guard(mu_);
    auto& slot = groups_[group_id];
    if (!slot) slot = std::make_shared<AutoReloadRunning>();
    running = slot;
  }
  return Schedule(*running, project_id, group_id, instances, tables);
}

errors::Status AutoReloads::Schedule(AutoReloadRunning& running, const std::string& project_id,
                                     const std::string& group_id,
                                     const std::vector<entity::DriverInstanceSchema>& instances,
                                     const std::vector<entity::TableSchema>& tables) {
  std::lock_guard guard(running.lock);
  if (running.EntryID != 0 && cron_) cron_->Remove(running.EntryID);
  running.EntryID = 0;
  const auto* head = GroupHead(instances);
  if (head == nullptr || entity::EmptyJson(head->autoReload) || head->disable) return {};
  auto setting = entity::DriverInstanceAutoReload::FromJSON(head->autoReload);
  if (!setting) return errors::Fail(setting.error());
  if (setting->disable || setting->cronExpression.empty()) return {};
  auto job = std::make_shared<Job>();
  if (auto st = base::CopyByJson(&head->device, &job->device); !st) return st;
  if (!cron_) return errors::Fail(errors::Error::New("cron scheduler not configured"));
  job->project = project_id;
  job->group = group_id;
  job->driver_type = instances.front().driverType;
  job->instances = instances;
  job->tables = tables;
  auto tick = [gate = gate_, self = this, job] {
    std::shared_lock open(gate->mu);
    if (gate->open) self->Run(job);
  };
  auto id = cron_->AddFuncExt(setting->cronExpression, std::move(tick));
  if (!id) return errors::Fail(id.error());
  running.EntryID = *id;
  return {};
}

// The reads on the scheduler's thread, the documents sent without a thread waiting for the
// drivers.
void AutoReloads::Run(const std::shared_ptr<Job>& s) {
  if (s->running.exchange(true)) {
    logger::Debugf("定时重载项目: {}, 实例: {} 上次重载尚未结束", s->project, s->group);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto release = [s] { s->running = false; };
  auto failed = [&] {
    ObserveReload(kReloadBySchedule, false, started);
    release();
  };
  auto wait = answer_wait_;
  if (wait <= std::chrono::milliseconds::zero()) wait = std::chrono::seconds(60);
  auto ctx = base::Context::Background().WithTimeout(wait);
  auto instances = instances_->QueryInstance(ctx, s->project, s->group);
  if (!instances) {
    logger::Errorf("定时重载项目: {}, 实例: {} 查询实例错误 {}", s->project, s->group,
                   instances.error().Text());
    return failed();
  }
  nlohmann::json device = GroupDevice(*instances);
  entity::DeviceSchema schema;
  if (auto st = base::CopyByJson(&device, &schema); !st) {
    logger::Errorf("定时重载项目: {}, 实例: {} 实例配置解析错误 {}", s->project, s->group,
                   st.error().Text());
    return failed();
  }
  auto tables = configs_.GroupTables(ctx, s->project, s->driver_type, s->group);
  if (!tables) {
    logger::Errorf("定时重载项目: {} ,实例: {} 查询配置错误 {}", s->project, s->group,
                   tables.error().Text());
    return failed();
  }
  if (!AutoReloadRunning::diffDevice(s->device, schema) &&
      !AutoReloadRunning::diff(s->tables, *tables)) {
    return release();
  }
  auto fresh = std::make_shared<std::vector<entity::TableSchema>>(*tables);
  configs_.SendConfigsAsync(
      ctx, s->project, s->instances, device, *tables,
      [s, schema = std::move(schema), fresh, started](errors::Status st) mutable {
        ObserveReload(kReloadBySchedule, st.has_value(), started);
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

}  // namespace bll
