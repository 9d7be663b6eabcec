// What commands, tag writes and batch messages share: the record keeping of one attempt (instruct
// record, serial-number relation, instruct-log line, platform log entry), the exit actions that
// end every attempt however it went, the flow trigger, the parameter script, and the chain that
// retries an asynchronous attempt without holding a thread between attempts.
//
// Internal to the business layer (driver_command.cpp, driver_tag.cpp, driver_batch.cpp).
// Everything here may block on the stores and the platform: call it on a worker or on the
// caller's own thread, never on a stream reader or a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/driver_instruct_log.h"

namespace bll {

// One attempt of a command, a tag write or a single batch message, from its first step to its
// exit actions.
struct Attempt {
  enum class Kind { kCommand, kTag, kBatch };
  Kind kind = Kind::kCommand;
  base::Context ctx;
  std::string request_type;
  std::string project;
  // The flow trigger's table, record and command (the request as a JSON object); batch messages
  // fire no trigger.
  std::string table_id;
  std::string record_id;
  nlohmann::json trigger_command;
  // The platform log entry; its `message` is set by the exit actions.
  nlohmann::json entry;
  // The instruct-log line, written at exit only once the instruct and its relation exist.
  std::string serial_no;
  entity::DriverInstructLogSchema line;
  bool line_scheduled = false;

  // Draws the serial number and prepares the line ("驱动管理", "失败", start time).
  void Begin();
};

// Unless CloseDriverInstruct is set: stores `form` under a new object id (130010032), then the
// relation of that id to the attempt's serial number (130010033), and schedules the log line.
errors::Status RecordInstruct(const Driver& d, Attempt& a, entity::DriverInstructSchema form);

// The device record `record_id` of the table (only `id`, `name`, `device`); an empty list when
// the platform has none. Errors are the platform client's.
errors::Result<nlohmann::json> QueryDeviceRecord(const Driver& d, const base::Context& ctx,
                                                 const std::string& project,
                                                 const std::string& table_id,
                                                 const std::string& record_id);

// Runs the definition's `paramsScript` on every value of its `params` object (130010035).
errors::Status ApplyParamsScript(const Driver& d, const base::Context& ctx, nlohmann::json* def);

// The definition as the bytes a driver receives; a failure wrapped under `code`.
errors::Result<std::string> Encode(const nlohmann::json& def, int64_t code);

// The service that serves the table: 130010037 when no reload recorded one.
errors::Result<std::string> ServingService(const Driver& d, const std::string& project,
                                           const std::string& table_id);

// Stores the platform log entry, unless CloseLogWithService is set and the request comes from a
// platform service ("service"). A failure is wrapped under 130010044.
errors::Status writeLog(const Driver& d, const base::Context& ctx, const std::string& request_type,
                        const std::string& project, const nlohmann::json& entry);

// Starts the project's command flows for `status` ("send", "success", "fail") under a context
// without deadline; failures are only logged.
void trigger(const Driver& d, const std::string& project, const std::string& table_id,
             const std::string& record_id, const std::string& status,
             const nlohmann::json& command);

// The exit actions, in order: the instruct-log line (if scheduled) under a context without
// deadline, the red or green message with the "fail" or "success" trigger (not for batch
// messages), and the platform log entry. Store failures are logged, never returned.
void Finish(const Driver& d, Attempt& a, const errors::Result<nlohmann::json>& outcome);

// Ends an attempt that failed before anything was sent: the exit actions on this thread, then
// `done` on the workers.
void FailEarly(Driver& d, Attempt& a, errors::Error err, Done<nlohmann::json> done);

// Hands the attempt's request to the driver with `send`; when the answer (or the failure) comes,
// on the workers, runs the exit actions and then `done` there.
void SendThenFinish(Driver& d, std::shared_ptr<Attempt> a,
                    const std::function<void(Done<nlohmann::json>)>& send,
                    Done<nlohmann::json> done);

// Attempts of a command: the first and `retry` more, `retry` clamped to the MaxRetry setting
// with a warning.
int64_t Attempts(const Driver& d, int64_t retry);

// Starts `attempt` up to `times` times, stopping at the first success or once `ctx` has ended
// (the caller left, its deadline passed, the service stops): the attempt that was running still
// ends with its exit actions. `each` sees every outcome before the next attempt starts, `done`
// gets the last one. No thread waits between attempts; `times` of 0 or less calls `done` with
// null at once (on the workers).
using AttemptFn = std::function<void(Done<nlohmann::json>)>;
void Retry(Driver& d, const base::Context& ctx, int64_t times, AttemptFn attempt,
           std::function<void(const errors::Result<nlohmann::json>&)> each,
           Done<nlohmann::json> done);

// One attempt of a command on one record (driver_command.cpp); `done` runs on the workers.
void run(Driver& d, const base::Context& ctx, const Caller& caller, const entity::Command& cmd,
         Done<nlohmann::json> done);

}  // namespace bll
