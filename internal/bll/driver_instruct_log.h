// DriverInstructLog: the business object of instruct-log lines: the record operations of the
// REST API over their API form, and Handler, which stores the command-log lines that drivers
// report while they run a command.
//
// Errors: those of the store (130050008, 130050009, 100030001, 100030002); Handler returns the
// store's failure after logging it.
//
// Thread-safe: no state besides the shared store and the settings fixed at construction.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/page.h"
#include "internal/model/driver_instruct_log.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instruct_log.h"
#include "service/store/query_option.h"

namespace bll {

struct DriverInstructLogSettings {
  // No line of a driver's command log is stored (the `Service.CloseDriverInstruct` setting);
  // Handler then succeeds without writing anything.
  bool CloseDriverInstruct = false;
};

class DriverInstructLog {
 public:
  // store: the instruct-log store; settings: see DriverInstructLogSettings.
  explicit DriverInstructLog(std::shared_ptr<model::DriverInstructLog> store,
                             DriverInstructLogSettings settings = {});

  // Stores the line and leaves in form->id the id it was stored under (a new one when the form
  // had none). A time text that does not read is dropped: the line gets the time it is stored.
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverInstructLogSchema* form);
  errors::Status Update(const base::Context& ctx, const std::string& project, const std::string& id,
                        entity::DriverInstructLogSchema form);
  errors::Status Replace(const base::Context& ctx, const std::string& project,
                         const std::string& id, entity::DriverInstructLogSchema form);
  // An unknown id yields an empty form, not an error.
  errors::Result<entity::DriverInstructLogSchema> Get(const base::Context& ctx,
                                                      const std::string& project,
                                                      const std::string& id);
  errors::Result<Page<entity::DriverInstructLogSchema>> Query(const base::Context& ctx,
                                                              const std::string& project,
                                                              store::QueryOption q);
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);
  // Ties an instruct to the serial number of one of its attempts; a relation without id gets a
  // new one, left in relation->id.
  errors::Status CreateRelation(const base::Context& ctx, const std::string& project,
                                entity::DriverInstructRelation* relation);

  // Stores one command-log line reported by a driver, with type "驱动": its time is the report's
  // `time` (milliseconds since the Unix epoch, whole seconds kept) when that is above 0, else the
  // current time.
  errors::Status Handler(const base::Context& ctx, const std::string& project,
                         const entity::Log& m);

 private:
  std::shared_ptr<model::DriverInstructLog> store_;
  DriverInstructLogSettings settings_;
};

}  // namespace bll
