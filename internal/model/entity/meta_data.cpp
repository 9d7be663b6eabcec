// The stream identity's text and JSON forms.
#include "internal/model/entity/meta_data.h"

namespace entity {

// Renders a stream identity as one line of text, where the doubled braces print as single ones,
// and as a JSON object whose keys start in lower case.
std::string ToString(const MetaData& meta) {
  return fmt::format("{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}", meta.ProjectId,
                     meta.DriverId, meta.DriverName, meta.ServiceId);
}

void to_json(nlohmann::json& j, const MetaData& meta) {
  j = nlohmann::json{{"projectId", meta.ProjectId},
                     {"driverId", meta.DriverId},
                     {"driverName", meta.DriverName},
                     {"serviceId", meta.ServiceId}};
}

}  // namespace entity
