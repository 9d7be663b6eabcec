// The handlers of the instructs (issued commands and tag writes): the generic record handlers over
// their business object.
#include "internal/api/driver_instruct.h"

#include "errors/codes.h"

namespace api {

template class RecordAPI<bll::DriverInstruct, entity::DriverInstructSchema>;

DriverInstructAPI::DriverInstructAPI(std::shared_ptr<bll::DriverInstruct> bll)
    : RecordAPI(bll, errors::kCodeInstructQueryParam,
                PlainCreate<bll::DriverInstruct, entity::DriverInstructSchema>(bll)) {}

}  // namespace api
