// The handlers of the instruct log lines: the generic record handlers over their business object.
#include "internal/api/driver_instruct_log.h"

#include "errors/codes.h"

namespace api {

template class RecordAPI<bll::DriverInstructLog, entity::DriverInstructLogSchema>;

DriverInstructLogAPI::DriverInstructLogAPI(std::shared_ptr<bll::DriverInstructLog> bll)
    : RecordAPI(bll, errors::kCodeInstructLogQueryParam,
                PlainCreate<bll::DriverInstructLog, entity::DriverInstructLogSchema>(bll)) {}

}  // namespace api
