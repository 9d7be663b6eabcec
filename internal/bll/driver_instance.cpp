// DriverInstance: forwards to DriverInstanceBase.
#include "internal/bll/driver_instance.h"

#include <utility>

namespace bll {

// Passes each call straight to the same-named method of the shared DriverInstanceBase and returns
// its result unchanged, so checks, enrichment and errors all arise there and no state is kept here
// besides that pointer.
DriverInstance::DriverInstance(std::shared_ptr<DriverInstanceBase> base) : base_(std::move(base)) {}

errors::Status DriverInstance::Create(const base::Context& ctx, const std::string& project,
                                      const std::string& user_id,
                                      entity::DriverInstanceSchema* form) {
  // The caller's own pointer goes on, so the id, groupId and user that the base fills in show up
  // in the caller's form.
  return base_->Create(ctx, project, user_id, form);
}

errors::Status DriverInstance::Update(const base::Context& ctx, const std::string& project,
                                      const std::string& id, entity::DriverInstanceSchema form) {
  // The form was taken by value and is not used again, so moving it saves a second copy.
  return base_->Update(ctx, project, id, std::move(form));
}

errors::Status DriverInstance::Replace(const base::Context& ctx, const std::string& project,
                                       const std::string& id, entity::DriverInstanceSchema form) {
  return base_->Replace(ctx, project, id, std::move(form));
}

errors::Result<entity::DriverInstanceSchema> DriverInstance::Get(const base::Context& ctx,
                                                                 const std::string& project,
                                                                 const std::string& id) {
  return base_->Get(ctx, project, id);
}

errors::Result<Page<entity::DriverInstanceSchema>> DriverInstance::Query(const base::Context& ctx,
                                                                         const std::string& project,
                                                                         store::QueryOption q) {
  return base_->Query(ctx, project, std::move(q));
}

errors::Status DriverInstance::Delete(const base::Context& ctx, const std::string& project,
                                      const std::string& id) {
  // Covers more than the record: the base also asks the backend to remove the instance's service,
  // and a failure there comes back as this call's status.
  return base_->Delete(ctx, project, id);
}

}  // namespace bll
