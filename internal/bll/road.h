// Operations start on their road's executor (base::Executor::TryPost); a road whose queue is
// full refuses the operation at once instead of making it wait behind the others.
#pragma once

#include <string>

#include "errors/error.h"

namespace bll {

// The refusal of work whose road is full: 503, 100030005, the road named in the message.
errors::Error RoadBusy(const std::string& road);

}  // namespace bll
