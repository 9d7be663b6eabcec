// Decoding of the Event and CommandLog payloads.
#include "internal/grpc/report_payload.h"

#include "base/json.h"
#include "internal/model/entity/json_fields.h"

namespace provider {

errors::Result<flow::DriverEvent> DecodeEvent(std::string_view data) {
  auto doc = base::ParseJSON(data);
  if (!doc) return errors::Fail(doc.error());
  flow::DriverEvent e;
  entity::JsonReader r(*doc, "DriverEvent");
  r.Str("table", &e.Table);
  r.Str("id", &e.ID);
  r.Str("eventId", &e.EventID);
  int64_t ms = 0;
  nlohmann::json time;  // stays null when the key is absent or null
  r.Int("time", &ms);
  r.Any("time", &time);
  r.Any("data", &e.Data);
  if (!r.status()) return errors::Fail(r.status().error());
  if (!time.is_null()) e.UnixTime = ms;
  return e;
}

errors::Result<entity::Log> DecodeCommandLog(std::string_view data) {
  auto doc = base::ParseJSON(data);
  if (!doc) return errors::Fail(doc.error());
  return entity::Log::FromJSON(*doc);
}

}  // namespace provider
