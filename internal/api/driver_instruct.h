// DriverInstructAPI: the REST handlers of the instructs (issued commands and tag writes) under
// /driver/instruct (the six record routes of internal/api/record_api.h; Create takes no caller
// identity).
#pragma once

#include <memory>

#include "internal/api/record_api.h"
#include "internal/bll/driver_instruct.h"
#include "internal/model/entity/driver_instruct.h"

namespace api {

extern template class RecordAPI<bll::DriverInstruct, entity::DriverInstructSchema>;

class DriverInstructAPI : public RecordAPI<bll::DriverInstruct, entity::DriverInstructSchema> {
 public:
  static constexpr char kBase[] = "/driver/instruct";

  // bll: the business object of the instructs (issued commands and tag writes).
  explicit DriverInstructAPI(std::shared_ptr<bll::DriverInstruct> bll);
};

}  // namespace api
