// DriveEventAPI: the REST handlers of the driver events under /driver/event (the six record routes
// of internal/api/record_api.h; Create takes no caller identity).
#pragma once

#include <memory>

#include "internal/api/record_api.h"
#include "internal/bll/driver_event.h"
#include "internal/model/entity/driver_event.h"

namespace api {

extern template class RecordAPI<bll::DriverEvent, entity::DriverEventSchema>;

class DriveEventAPI : public RecordAPI<bll::DriverEvent, entity::DriverEventSchema> {
 public:
  static constexpr char kBase[] = "/driver/event";

  // bll: the business object of the driver events.
  explicit DriveEventAPI(std::shared_ptr<bll::DriverEvent> bll);
};

}  // namespace api
