// The handlers of the driver events: the generic record handlers over their business object.
#include "internal/api/driver_event.h"

#include "errors/codes.h"

namespace api {

template class RecordAPI<bll::DriverEvent, entity::DriverEventSchema>;

DriveEventAPI::DriveEventAPI(std::shared_ptr<bll::DriverEvent> bll)
    : RecordAPI(bll, errors::kCodeEventQueryParam,
                PlainCreate<bll::DriverEvent, entity::DriverEventSchema>(bll)) {}

}  // namespace api
