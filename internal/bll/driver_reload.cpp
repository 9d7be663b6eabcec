// Starts and reloads of an instance group: read the group's instances and tables (on the reload
// road), register its scheduled reload, divide the tables among the connected instances and send
// every instance its configuration document, all at once and without a thread waiting for the
// answers. Also the table-to-instance record (srvIdConfig).
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <mutex>

#include "apiclient/client.h"
#include "base/executor.h"
#include "base/json.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/balance.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/road.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// ReloadGroup compares `loc` with this. A reload from here that fails is also noted as a start
// error on the services of its driver type; with another `loc` the failure goes only to `done`.
constexpr char kLocGrpc[] = "grpc";

// RecordServed and ServiceOfTable must both build their keys here, or lookups miss what was
// recorded.
std::string ServedKey(const std::string& project_id, const std::string& table_id) {
  return project_id + "_" + table_id;
}

// Takes the tables by value and moves them in, so each document owns its list: all tables, a range
// of them, or none for a disabled instance.
entity::DriverInstanceConfig Document(const entity::DriverInstanceSchema& instance,
                                      const Json& device, std::vector<entity::TableSchema> tables) {
  entity::DriverInstanceConfig doc;
  doc.id = instance.id;
  doc.name = instance.name;
  doc.driverType = instance.driverType;
  doc.device = device;
  doc.tables = std::move(tables);
  return doc;
}

}  // namespace

// Only the two dependency checks run on the caller's thread. The instance query and everything
// after it run on the reload road, because they wait for the store and the platform.
void Driver::ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                         std::string group_id, Done<void> done) {
  if (!deps_.InstanceBase || !deps_.API) {
    return done(errors::Fail(errors::Error::New("reload needs the instance store and platform client")));
  }
  // The task holds copies, since the caller may have returned before it runs. `done` is copied,
  // not moved, because the refusal below still needs it.
  bool queued = Reloads().TryPost([this, ctx, loc, project_id, group_id, done] {
    auto instances = deps_.InstanceBase->QueryInstance(ctx, project_id, group_id);
    if (!instances) return done(errors::Fail(instances.error()));
    ReloadGroup(ctx, loc, project_id, group_id, *instances, done);
  });
  // A refused task never runs, so `done` is called here instead, on the calling thread.
  if (!queued) done(errors::Fail(RoadBusy(Reloads().Name())));
}

// `instances` must not be empty: the driver type of the whole group is taken from its first entry.
// Tables are read first, then the scheduled reload is set up from them, and only then are
// configurations sent, so a failure in an early step leaves the instances untouched.
void Driver::ReloadGroup(const base::Context& ctx, const std::string& loc,
                         const std::string& project_id, const std::string& group_id,
                         const std::vector<entity::DriverInstanceSchema>& instances,
                         Done<void> done) {
  const std::string driver_type = instances.front().driverType;
  // Every exit below goes through `finish`, so no failure skips the start-error record. It keeps
  // the comparison's result, not `loc`, because it may run after this method's reference arguments
  // are gone.
  auto finish = [this, grpc = loc == kLocGrpc, driver_type, done = std::move(done)](
                    errors::Status st) {
    if (!st && grpc) RecordStartError(driver_type, st.error().Text());
    done(std::move(st));
  };
  auto tables = query(ctx, project_id, driver_type, group_id);
  if (!tables) return finish(errors::Fail(tables.error()));
  if (auto st = autoReload(project_id, group_id, instances, *tables); !st) {
    return finish(errors::Fail(errors::Wrap400(st.error(), errors::kCodeDriverAutoReloadSetup)));
  }
  // Returns before the drivers have answered. `finish` runs later on the reload road, or right
  // here when there is nothing to send or no instance is connected.
  SendConfigsAsync(ctx, project_id, instances, GroupDevice(instances), *tables, std::move(finish));
}

// Holds the calling thread while both the work and its outcome need the reload road, so a call
// from that road keeps a worker busy that the outcome may need.
errors::Status Driver::Reload(const base::Context& ctx, const std::string& loc,
                              const std::string& project_id, const std::string& group_id) {
  return Await<void>([&](Done<void> done) {
    ReloadAsync(ctx, loc, project_id, group_id, std::move(done));
  });
}

errors::Result<std::vector<entity::TableSchema>> Driver::query(const base::Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& driver_type,
                                                               const std::string& group_id) {
  if (!deps_.API) return errors::Fail(errors::Error::New("platform client not configured"));
  Json raw;
  auto got = deps_.API->QueryTableSchemaDeviceByDriverAndGroup(ctx, project_id, driver_type,
                                                               group_id, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverGroupSchemas));
  std::vector<entity::TableSchema> tables;
  // Null passes as a group without tables, while an object fails with "cannot decode object into
  // the table list".
  if (!raw.is_null() && !raw.is_array()) {
    return errors::Fail(
        errors::Wrap400(errors::Error::Newf("cannot decode {} into the table list", raw.type_name()),
                errors::kCodeDriverGroupSchemas));
  }
  for (const auto& entry : raw.is_array() ? raw : Json::array()) {
    auto table = entity::TableSchema::FromJSON(entry);
    // One entry that cannot be decoded fails the whole read, so no instance is started with part
    // of its tables.
    if (!table) return errors::Fail(errors::Wrap400(table.error(), errors::kCodeDriverGroupSchemas));
    if (table->devices) {
      // Devices that are disabled or off are dropped before anyone sees the table. A table left
      // without devices stays in the list and still counts when tables are divided.
      std::erase_if(*table->devices, [](const auto& r) { return r.disable || r.off; });
    }
    tables.push_back(std::move(*table));
  }
  return tables;
}

void Driver::SendConfigsAsync(const base::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const nlohmann::json& device,
                              const std::vector<entity::TableSchema>& tables, Done<void> done) {
  // One copy of the registry serves both the check and Assign, so the two agree even if a service
  // connects or leaves in between.
  auto connected = service_.ServiceMap();
  // A connected but disabled instance counts too: it has to receive its empty document.
  bool any = std::any_of(instances.begin(), instances.end(),
                         [&](const auto& i) { return connected.contains(i.id); });
  if (!any) {
    return done(errors::Fail(errors::New400Response(errors::kCodeDriverNoUsableInstance,
                                                    errors::kMsgDriverNoUsableInstance)));
  }
  SendAll(ctx, Assign(project_id, instances, device, tables, connected), std::move(done));
}

errors::Status Driver::reload(const base::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const nlohmann::json& device,
                              const std::vector<entity::TableSchema>& tables) {
  return Await<void>([&](Done<void> done) {
    SendConfigsAsync(ctx, project_id, instances, device, tables, std::move(done));
  });
}

// Instances that are not connected get no document. With A enabled, B disabled, C not connected
// and the rule "all", the result is A with every table and B with none. The table record is
// updated along the way, before any start is sent.
std::vector<entity::DriverInstanceConfig> Driver::Assign(
    const std::string& project_id, const std::vector<entity::DriverInstanceSchema>& instances,
    const nlohmann::json& device, const std::vector<entity::TableSchema>& tables,
    const model::DriverService::ServiceMapType& connected) {
  std::vector<const entity::DriverInstanceSchema*> enabled, disabled;
  for (const auto& i : instances) {
    if (connected.contains(i.id)) (i.disable ? disabled : enabled).push_back(&i);
  }
  std::vector<entity::DriverInstanceConfig> docs;
  // The rule of the group is read from the first instance of the whole list.
  const std::string& rule = instances.front().distributed;
  // The record holds one service per table, so with A and B both enabled each table ends up
  // recorded for B, the later one.
  if (rule == "all") {
    for (const auto* i : enabled) {
      docs.push_back(Document(*i, device, tables));
      RecordServed(project_id, tables, 0, tables.size(), i->id);
    }
  } else if (rule != "customized") {
    // Any rule other than "all" and "customized", an empty one included, divides the tables. The
    // number of parts is 0 when only disabled instances are connected, and the loop then does
    // nothing.
    auto ranges = LoadBalance(tables.size(), enabled.size());
    for (size_t n = 0; n < enabled.size(); ++n) {
      // The range excludes its end: begin 3 and end 5 give the tables at 3 and 4.
      const auto [begin, end] = ranges[n];
      docs.push_back(Document(*enabled[n], device, {tables.begin() + begin, tables.begin() + end}));
      RecordServed(project_id, tables, begin, end, enabled[n]->id);
    }
  }
  // Disabled instances that are connected serve nothing, whatever the rule.
  for (const auto* i : disabled) docs.push_back(Document(*i, device, {}));
  return docs;
}

// Adds or overwrites the entries of [begin, end) and removes none, so a table that is not in the
// range keeps the service recorded earlier.
void Driver::RecordServed(const std::string& project_id,
                          const std::vector<entity::TableSchema>& tables, size_t begin, size_t end,
                          const std::string& service_id) {
  std::unique_lock lock(srv_id_mu_);
  for (size_t t = begin; t < end; ++t)
    srv_id_config_[ServedKey(project_id, tables[t].id)] = service_id;
}

std::optional<std::string> Driver::ServiceOfTable(const std::string& project_id,
                                                  const std::string& table_id) const {
  std::shared_lock lock(srv_id_mu_);
  auto it = srv_id_config_.find(ServedKey(project_id, table_id));
  if (it == srv_id_config_.end()) return std::nullopt;
  // The string is copied while the lock is held; a reference could change under the caller at the
  // next reload.
  return it->second;
}

namespace {

// The starts of one reload that are still out, and the first failure among them.
struct Sending {
  std::mutex mu;  // guards left, first
  size_t left = 0;
  std::optional<errors::Error> first;
  std::function<void()> cancel;  // ends the starts still waiting
  Done<void> done;
};

errors::Error StartFailure(const std::string& id, const errors::Error& cause) {
  std::string message = fmt::format("执行实例 {} 重载错误,{}", id, cause.Text());
  return errors::WrapResponseWithField(errors::Error::New(message), 400, "",
                                       errors::kCodeDriverInstanceReload, Json{{"id", id}},
                                       message);
}

}  // namespace

void Driver::SendAll(const base::Context& ctx, std::vector<entity::DriverInstanceConfig> docs,
                     Done<void> done) {
  // With no documents nothing would count down and `done` would never run, so success is reported
  // at once.
  if (docs.empty()) return done({});
  // The first failure cancels the group: starts still waiting end at once.
  auto [group, cancel] = ctx.WithCancel();
  auto sending = std::make_shared<Sending>();
  // The full count is set before the first start, because a start can end inside the loop below.
  // With 3 documents, a first one that fails at once leaves 2, not 0.
  sending->left = docs.size();
  sending->cancel = cancel;
  sending->done = std::move(done);
  // Runs once per start, on whichever thread ended it; the last one hands the outcome to the
  // reload road.
  auto ended = [this, sending](std::optional<errors::Error> failure) {
    bool cancel_now = false, last = false;
    {
      std::lock_guard lock(sending->mu);
      // Only the first failure is kept. The starts it cancels fail as well, and their errors would
      // hide the cause.
      if (failure && !sending->first) {
        sending->first = std::move(failure);
        cancel_now = true;
      }
      last = --sending->left == 0;
    }
    // Called without the lock: cancelling may end other starts on this very thread, and their
    // `ended` takes the same mutex.
    if (cancel_now) sending->cancel();
    if (!last) return;
    // No lock is needed to read `first` here, as every start has already ended. The road is used
    // because the thread that ended the last start may be one that must not block.
    Reloads().Post([sending] {
      if (sending->first) return sending->done(errors::Fail(*sending->first));
      sending->done({});
    });
  };
  for (const auto& doc : docs) {
    std::string text;
    try {
      text = base::WriteJSON(doc.ToJSON());
    } catch (const std::exception& e) {
      // A document that cannot be written still counts as an ended start. The loop goes on under
      // the cancelled context so that the remaining documents count down too.
      ended(errors::Wrap400(errors::Error::New(e.what()), errors::kCodeDriverInstanceConfig));
      continue;
    }
    GrpcStartAsync(group, doc.id, std::move(text), [ended, id = doc.id](errors::Status st) {
      if (st) return ended(std::nullopt);
      ended(StartFailure(id, st.error()));
    });
  }
}

// Matches connected services by driver type alone; neither project nor group is compared.
void Driver::RecordStartError(const std::string& driver_type, const std::string& text) {
  for (const auto& [id, service] : service_.ServiceMap()) {
    if (service->Meta().DriverId != driver_type) continue;
    driver::Error err;
    err.set_code(driver::Error::Start);
    err.set_message(text);
    error_.Set(id, std::move(err));
  }
}

}  // namespace bll
