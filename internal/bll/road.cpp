/*
 * Turns a road's refusal into the busy response, with the road's name as the message's argument.
 */
#include "internal/bll/road.h"

#include <nlohmann/json.hpp>

#include "errors/codes.h"
#include "errors/response_error.h"

namespace bll {

errors::Error RoadBusy(const std::string& road) {
  return errors::NewResponsef(503, errors::kCodeBusy, nlohmann::json::object(), errors::kMsgBusy,
                              road);
}

}  // namespace bll
