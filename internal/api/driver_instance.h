// DriverInstanceAPI: the REST handlers of the driver instances under /driver/driverInstance.
// Create stores the instance as created by the caller: the user id comes from the request's token
// (header `Authorization: Bearer <token>` or query parameter `token`), so a request without a
// valid token is answered with the verifier's error (401; 100010002 when there is no token).
#pragma once

#include <memory>

#include "internal/api/record_api.h"
#include "internal/bll/driver_instance.h"
#include "internal/model/entity/driver_instance.h"
#include "service/auth/auther.h"

namespace api {

extern template class RecordAPI<bll::DriverInstance, entity::DriverInstanceSchema>;

class DriverInstanceAPI : public RecordAPI<bll::DriverInstance, entity::DriverInstanceSchema> {
 public:
  static constexpr char kBase[] = "/driver/driverInstance";

  // bll: the driver-instance business object; auth: the token verifier that names the caller.
  DriverInstanceAPI(std::shared_ptr<bll::DriverInstance> bll, std::shared_ptr<auth::Auther> auth);

  const std::shared_ptr<auth::Auther> Auth;
};

}  // namespace api
