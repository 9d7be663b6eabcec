// CommandAttempts: what commands, tag writes and batch messages share: the record keeping of one
// attempt (instruct record, serial-number relation, instruct-log line, platform log entry), the
// exit actions that end every attempt however it went, the flow trigger, the parameter script,
// and the chain that retries an asynchronous attempt without holding a thread between attempts.
//
// Everything here may block on the stores and the platform: call it on the command road or on the
// caller's own thread, never on a stream reader or a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/await.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/driver_instruct_log.h"

namespace apiclient {
class Client;
class DataAquisitionClient;
}  // namespace apiclient
namespace redisdb {
class RedisDB;
}
namespace script {
class Runner;
}
namespace base {
class Executor;
}  // namespace base

namespace bll {

class DriverInstruct;
class DriverInstructLog;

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

struct AttemptSettings {
  // No platform log entry for requests of type "service".
  bool CloseLogWithService = false;
  // No instruct records, relations or instruct-log lines.
  bool CloseDriverInstruct = false;
  // Retries of one command; a larger value is clamped with a warning.
  int64_t MaxRetry = 100;
};

// The stores and clients of an attempt; any may be absent (the step that needs it fails).
struct AttemptStores {
  std::shared_ptr<DriverInstruct> Instructs;
  std::shared_ptr<DriverInstructLog> InstructLogs;
  // Device records and the platform log.
  std::shared_ptr<apiclient::Client> API;
  // Runs the parameter scripts of command definitions.
  std::shared_ptr<script::Runner> Scripts;
  // Command flow triggers read the project's flows through Redis and the data-acquisition client.
  std::shared_ptr<redisdb::RedisDB> Redis;
  std::shared_ptr<apiclient::DataAquisitionClient> CacheCli;
};

// The definition as the bytes a driver receives; a failure wrapped under `code`.
errors::Result<std::string> Encode(const nlohmann::json& def, int64_t code);

using AttemptFn = std::function<void(Done<nlohmann::json>)>;

class CommandAttempts {
 public:
  // Outcomes of attempts that end early, and of empty retry chains, are handed over on
  // `command_road`.
  CommandAttempts(AttemptSettings settings, AttemptStores stores, base::Executor& command_road);

  // Unless CloseDriverInstruct is set: stores `form` under a new object id (130010032), then the
  // relation of that id to the attempt's serial number (130010033), and schedules the log line.
  errors::Status RecordInstruct(Attempt& a, entity::DriverInstructSchema form) const;

  // The device record `record_id` of the table (only `id`, `name`, `device`); an empty list when
  // the platform has none. Errors are the platform client's.
  errors::Result<nlohmann::json> QueryDeviceRecord(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& table_id,
                                                   const std::string& record_id) const;

  // Runs the definition's `paramsScript` on every value of its `params` object (130010035).
  errors::Status ApplyParamsScript(const base::Context& ctx, nlohmann::json* def) const;

  // Starts the project's command flows for `status` ("send", "success", "fail") under a context
  // without deadline; failures are only logged.
  void Trigger(const std::string& project, const std::string& table_id,
               const std::string& record_id, const std::string& status,
               const nlohmann::json& command) const;

  // The exit actions, in order: the instruct-log line (if scheduled) under a context without
  // deadline, the red or green message with the "fail" or "success" trigger (not for batch
  // messages), and the platform log entry. Store failures are logged, never returned.
  void Finish(Attempt& a, const errors::Result<nlohmann::json>& outcome) const;

  // Ends an attempt that failed before anything was sent: the exit actions on this thread, then
  // `done` on the command road.
  void FailEarly(Attempt& a, errors::Error err, Done<nlohmann::json> done) const;

  // Hands the attempt's request to the driver with `send`; when the answer (or the failure) comes,
  // on the command road, runs the exit actions and then `done` there.
  void SendThenFinish(std::shared_ptr<Attempt> a,
                      const std::function<void(Done<nlohmann::json>)>& send,
                      Done<nlohmann::json> done) const;

  // Attempts of a command: the first and `retry` more, `retry` clamped to MaxRetry with a
  // warning.
  int64_t Attempts(int64_t retry) const;

  // Starts `attempt` up to `times` times, stopping at the first success or once `ctx` has ended
  // (the caller left, its deadline passed, the service stops): the attempt that was running still
  // ends with its exit actions. `each` sees every outcome before the next attempt starts, `done`
  // gets the last one. No thread waits between attempts; `times` of 0 or less calls `done` with
  // null at once (on the command road).
  void Retry(const base::Context& ctx, int64_t times, AttemptFn attempt,
             std::function<void(const errors::Result<nlohmann::json>&)> each,
             Done<nlohmann::json> done) const;

 private:
  // Stores the instruct-log line at exit.
  void WriteLine(Attempt& a, const errors::Result<nlohmann::json>& outcome) const;
  // Stores the platform log entry, unless CloseLogWithService is set and the request comes from a
  // platform service ("service"). A failure is wrapped under 130010044.
  errors::Status WriteLog(const base::Context& ctx, const std::string& request_type,
                          const std::string& project, const nlohmann::json& entry) const;

  AttemptSettings settings_;
  AttemptStores stores_;
  base::Executor& command_road_;
};

}  // namespace bll
