// Answering the service's requests on the worker thread.
#include "requests.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands.h"

namespace modbusdrv {
namespace {

using Json = nlohmann::json;

// Turns the service's requests into JSON answers on one worker thread. Handle queues a request,
// and Answer picks the method by stream, looking up the record in the current plan for run and
// writeTag. Start is the one place that replaces the plan, passing it to the device and the poller
// as well. Because the queue runs in order, a command that arrives after a start request is
// answered with the plan that start left in place.
Json Ok(Json result) { return {{"code", 200}, {"result", std::move(result)}}; }
Json Fail(int code, std::string error) { return {{"code", code}, {"error", std::move(error)}}; }

// The shapes this driver reads, for the schema stream.
constexpr char kSchema[] = R"({"device":{"host":"text","port":"integer","unitId":"integer",
"timeoutMs":"integer","pollIntervalMs":"integer","backoffMs":"integer","backoffMaxMs":"integer",
"eventId":"text"},"tag":{"id":"text","modbus":{"area":"coil|discrete|holding|input",
"address":"integer","type":"bool|int16|uint16|int32|uint32|float32","byteOrder":"big|little",
"wordOrder":"big|little","scale":"number","deadband":"number","access":"read|write|readwrite"}},
"command":{"params":{"<tag id>":"value"}}})";

}  // namespace

Requests::Requests(Device& device, Poller& poller, Log log)
    : device_(device), poller_(poller), log_(std::move(log)) {}

Requests::~Requests() { Stop(); }

void Requests::Stop() { worker_.Stop(); }

void Requests::Handle(const driverlink::Request& request, const driverlink::Reply& reply) {
  // Request and reply are captured by copy because the caller returns before the worker gets to
  // them.
  worker_.Post([this, request, reply] {
    // With the replace handler, invalid UTF-8 in a text becomes a replacement character; the
    // default handler would throw and no reply would be sent.
    reply.Send(Answer(request).dump(-1, ' ', false, Json::error_handler_t::replace));
  });
}

std::shared_ptr<const Plan> Requests::CurrentPlan() {
  std::lock_guard lock(mu_);
  // The shared pointer keeps the plan alive for its holder, so the RecordPlan pointers found in it
  // stay valid after the lock is released.
  return plan_;
}

Json Requests::Answer(const driverlink::Request& request) {
  using driverlink::Stream;
  switch (request.stream) {
    case Stream::kStart:
      return Start(request.payload);
    case Stream::kSchema:
      // Parsing and dumping again removes the line breaks of the literal. The result is a JSON
      // string holding the schema, not a nested object.
      return Ok(Json::parse(kSchema).dump());
    case Stream::kDebug:
      return Ok({{"endpoint", device_.Endpoint()}, {"connected", device_.Connected()}});
    case Stream::kBatchRun:
      return BatchRun(request);
    case Stream::kRun:
    case Stream::kWriteTag:
      // Both need a record, which is looked up once below the switch.
      break;
  }
  auto plan = CurrentPlan();
  // These streams use the first id only; a request without ids looks up an empty one, and the
  // error text shows it as such.
  const std::string id = request.ids.empty() ? "" : request.ids.front();
  const RecordPlan* record = plan ? plan->Find(request.table_id, id) : nullptr;
  if (record == nullptr) {
    return Fail(400, fmt::format("record \"{}\" of table \"{}\" is not served by this driver", id,
                                 request.table_id));
  }
  if (request.stream == Stream::kRun) return Run(*record, request.payload);
  return WriteTag(*record, request.payload);
}

Json Requests::Start(const std::string& config) {
  // A refused document returns before the device, plan_ or the poller is touched.
  auto plan = ParsePlan(config);
  if (!plan) {
    log_("configuration refused: " + plan.error());
    return Fail(400, plan.error());
  }
  auto shared = std::make_shared<const Plan>(std::move(*plan));
  // The device is configured before the poller gets the plan, since Apply starts a cycle at once
  // and that cycle reads from the device.
  device_.Configure(shared->device);
  {
    std::lock_guard lock(mu_);
    plan_ = shared;
  }
  poller_.Apply(shared);
  size_t tags = 0;
  for (const auto& r : shared->records) tags += r.tags.size();
  log_(fmt::format("configuration applied: {} at {}:{}, {} records, {} tags", shared->instance_id,
                   shared->device.host, shared->device.port, shared->records.size(), tags));
  return Ok("ok");
}

Json Requests::Run(const RecordPlan& record, const std::string& command) {
  // The whole command is checked against the record first, so one that does not fit answers 400
  // with nothing written.
  auto writes = CommandWrites(record, command);
  if (!writes) return Fail(400, writes.error());
  Json result = Json::object();
  for (const auto& w : *writes) {
    // The first failing write ends the command; writes before it have already reached the device.
    if (auto done = device_.Write(record.unit_id, *w.tag, w.value); !done) {
      return Fail(500, fmt::format("tag \"{}\": {}", w.tag->id, done.error()));
    }
  }
  // The written tags read back (or every readable tag for a command that writes nothing); a
  // write-only tag answers the value written.
  auto written = [&](const TagMap& tag) {
    // Tags are matched by address, so a write's tag pointer must point into this record's own
    // tags, not to a copy.
    return std::find_if(writes->begin(), writes->end(),
                        [&](const auto& w) { return w.tag == &tag; });
  };
  for (const auto& tag : record.tags) {
    auto w = written(tag);
    // With tags a, b and c, a command that writes b answers b alone; a command that writes nothing
    // answers those of the three that are readable.
    if (writes->empty() ? !tag.readable : w == writes->end()) continue;
    // An unreadable tag gets this far only when it was written, so w points to a real entry here.
    if (!tag.readable) {
      result[tag.id] = w->value;
      continue;
    }
    auto value = device_.Read(record.unit_id, tag, Device::Urgency::kNow);
    if (!value) return Fail(500, fmt::format("tag \"{}\": {}", tag.id, value.error()));
    result[tag.id] = *value;
  }
  return Ok(std::move(result));
}

Json Requests::WriteTag(const RecordPlan& record, const std::string& document) {
  auto write = TagWriteOf(record, document);
  if (!write) return Fail(400, write.error());
  if (auto done = device_.Write(record.unit_id, *write->tag, write->value); !done) {
    return Fail(500, fmt::format("tag \"{}\": {}", write->tag->id, done.error()));
  }
  // Nothing can be read back, so the value sent stands in for it.
  if (!write->tag->readable) return Ok(write->value);
  auto value = device_.Read(record.unit_id, *write->tag, Device::Urgency::kNow);
  if (!value) return Fail(500, fmt::format("tag \"{}\": {}", write->tag->id, value.error()));
  return Ok(*value);
}

Json Requests::BatchRun(const driverlink::Request& request) {
  auto plan = CurrentPlan();
  Json result = Json::object();
  for (const auto& id : request.ids) {
    const RecordPlan* record = plan ? plan->Find(request.table_id, id) : nullptr;
    // A record that fails does not stop the others: its error becomes its own entry, while the
    // batch as a whole answers 200.
    Json answer = record ? Run(*record, request.payload)
                         : Fail(400, fmt::format("record \"{}\" is not served by this driver", id));
    // Inside a batch the key tells the outcome: {"code":500,"error":"x"} is stored as
    // {"error":"x"}. An id listed twice runs twice and keeps the later answer.
    answer.erase("code");
    result[id] = std::move(answer);
  }
  return Ok(std::move(result));
}

}  // namespace modbusdrv
