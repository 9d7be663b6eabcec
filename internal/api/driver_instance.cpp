// The driver-instance handlers: the generic record handlers and the Create that names its caller.
#include "internal/api/driver_instance.h"

#include "errors/codes.h"

namespace api {

template class RecordAPI<bll::DriverInstance, entity::DriverInstanceSchema>;

namespace {

using Base = RecordAPI<bll::DriverInstance, entity::DriverInstanceSchema>;

// The returned function holds its own shared references to both objects, so it stays callable for
// as long as the base class keeps it as its create step.
Base::CreateFunc CreateAsCaller(std::shared_ptr<bll::DriverInstance> bll,
                                std::shared_ptr<auth::Auther> auth) {
  return [bll = std::move(bll), auth = std::move(auth)](
             http::Context& c, const std::string& project, entity::DriverInstanceSchema* form) {
    // The token is resolved before the business object is called, so a request whose token is
    // rejected stores nothing.
    auto owner = auth->ParseUserID(c.ctx(), http::GetToken(c));
    if (!owner) return errors::Status(errors::Fail(owner.error()));
    return bll->Create(c.ctx(), project, owner->user_id, form);
  };
}

}  // namespace

// Base is initialised before Auth, so CreateAsCaller copies the pointer first and the move
// afterwards only empties the parameter.
DriverInstanceAPI::DriverInstanceAPI(std::shared_ptr<bll::DriverInstance> bll,
                                     std::shared_ptr<auth::Auther> auth)
    : Base(bll, errors::kCodeInstanceQueryParam, CreateAsCaller(bll, auth)),
      Auth(std::move(auth)) {}

}  // namespace api
