// DriverInstructLogAPI: the REST handlers of the instruct log lines under /driver/instructLog (the
// six record routes of internal/api/record_api.h; Create takes no caller identity).
#pragma once

#include <memory>

#include "internal/api/record_api.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/model/entity/driver_instruct_log.h"

namespace api {

extern template class RecordAPI<bll::DriverInstructLog, entity::DriverInstructLogSchema>;

class DriverInstructLogAPI
    : public RecordAPI<bll::DriverInstructLog, entity::DriverInstructLogSchema> {
 public:
  static constexpr char kBase[] = "/driver/instructLog";

  // bll: the business object of the instruct log lines.
  explicit DriverInstructLogAPI(std::shared_ptr<bll::DriverInstructLog> bll);
};

}  // namespace api
