// GroupReload: starts and reloads of an instance group.
#include "internal/bll/group_reload.h"

#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/auto_reloads.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/group_configs.h"
#include "internal/bll/road.h"

namespace bll {
namespace {

// Compared with `loc` in ReloadGroup; another text reloads the same way but leaves the error lists
// untouched.
constexpr char kLocGrpc[] = "grpc";

}  // namespace

GroupReload::GroupReload(std::shared_ptr<DriverInstanceBase> instances, GroupConfigs& configs,
                         AutoReloads& auto_reloads, DriverLink& link, base::Executor& reload_road)
    : instances_(std::move(instances)),
      configs_(configs),
      auto_reloads_(auto_reloads),
      link_(link),
      reload_road_(reload_road) {}

void GroupReload::ReloadAsync(const base::Context& ctx, std::string loc, std::string project_id,
                              std::string group_id, Done<void> done) {
  // Checked before posting because the posted work uses instances_ without a test of its own; this
  // refusal runs `done` on the calling thread.
  if (!instances_ || !configs_.HasPlatform()) {
    return done(errors::Fail(errors::Error::New("reload needs the instance store and platform client")));
  }
  // The work runs after this call may have returned, so it holds copies of its arguments. `done`
  // is copied, not moved, because the refusal below still needs it. `this` is a plain pointer: the
  // object must outlive the work queued on the road.
  bool queued = reload_road_.TryPost([this, ctx, loc, project_id, group_id, done] {
    auto instances = instances_->QueryInstance(ctx, project_id, group_id);
    if (!instances) return done(errors::Fail(instances.error()));
    ReloadGroup(ctx, loc, project_id, group_id, *instances, done);
  });
  if (!queued) done(errors::Fail(RoadBusy(reload_road_.Name())));
}

void GroupReload::ReloadGroup(const base::Context& ctx, const std::string& loc,
                              const std::string& project_id, const std::string& group_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              Done<void> done) {
  const std::string driver_type = instances.front().driverType;
  // Each exit from here on goes through `finish`, the asynchronous one included, so a failure at
  // any later step is recorded before `done` hears of it. `loc` is compared now and the driver
  // type copied, since the references may be gone when the outcome arrives.
  auto finish = [this, grpc = loc == kLocGrpc, driver_type, done = std::move(done)](
                    errors::Status st) {
    if (!st && grpc) RecordStartError(driver_type, st.error().Text());
    done(std::move(st));
  };
  auto tables = configs_.GroupTables(ctx, project_id, driver_type, group_id);
  if (!tables) return finish(errors::Fail(tables.error()));
  // Registered before anything is sent: when this fails, no instance gets a document and the
  // reload ends with a 400.
  if (auto st = auto_reloads_.Register(project_id, group_id, instances, *tables); !st) {
    return finish(errors::Fail(errors::Wrap400(st.error(), errors::kCodeDriverAutoReloadSetup)));
  }
  configs_.SendConfigsAsync(ctx, project_id, instances, GroupDevice(instances), *tables,
                            std::move(finish));
}

errors::Status GroupReload::Reload(const base::Context& ctx, const std::string& loc,
                                   const std::string& project_id, const std::string& group_id) {
  // Capturing by reference holds because this frame stays alive while it waits. Don't call it from
  // the reload road: the posted work needs a thread there while this one is blocked.
  return Await<void>([&](Done<void> done) {
    ReloadAsync(ctx, loc, project_id, group_id, std::move(done));
  });
}

void GroupReload::RecordStartError(const std::string& driver_type, const std::string& text) {
  for (const auto& [id, service] : link_.Service().ServiceMap()) {
    if (service->Meta().DriverId != driver_type) continue;
    // Built anew for each service, because Set is given the error by move.
    driver::Error err;
    err.set_code(driver::Error::Start);
    err.set_message(text);
    link_.Error().Set(id, std::move(err));
  }
}

}  // namespace bll
