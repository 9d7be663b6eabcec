// Commands: a command on one record. One attempt resolves the command's definition from the table
// schema and the device record, records the instruct, runs the parameter script, fires the "send"
// trigger, finds the instance that serves the table and sends the command; the exit actions end
// every attempt. RunAsync retries it as the command's `retry` says.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "internal/bll/await.h"
#include "internal/bll/caller.h"
#include "internal/model/entity/documents.h"

namespace apiclient {
class Client;
}
namespace base {
class Executor;
}  // namespace base

namespace bll {

class CommandAttempts;
class DriverLink;
class TableRouting;
struct Attempt;

class Commands {
 public:
  // The steps before the send run on `command_road` (platform and store calls); the wait for the
  // driver holds no thread and the answer continues on the command road too. `api` reads table
  // schemas.
  Commands(std::shared_ptr<apiclient::Client> api, CommandAttempts& attempts,
           const TableRouting& routing, DriverLink& link, base::Executor& command_road);

  // Runs the command on its record, retrying up to `cmd.retry` more times; the driver's answer.
  // `done` runs on the command road after the exit actions, or at once with 503 / 100030005 when
  // the road's queue is full.
  void RunAsync(const base::Context& ctx, Caller caller, entity::Command cmd,
                Done<nlohmann::json> done);
  errors::Result<nlohmann::json> Run(const base::Context& ctx, const Caller& caller,
                                     const entity::Command& cmd);
  // One attempt on one record, on the calling thread up to the send; `done` runs on the command
  // road.
  void RunOnce(const base::Context& ctx, const Caller& caller, const entity::Command& cmd,
               Done<nlohmann::json> done);

 private:
  // Steps up to the resolved, scripted and encoded definition; the schema read comes first, the
  // instruct and its relation next, then the device record.
  errors::Result<std::string> Prepare(Attempt& a, const Caller& caller,
                                      const entity::Command& cmd);

  std::shared_ptr<apiclient::Client> api_;
  CommandAttempts& attempts_;
  const TableRouting& routing_;
  DriverLink& link_;
  base::Executor& command_road_;
};

}  // namespace bll
