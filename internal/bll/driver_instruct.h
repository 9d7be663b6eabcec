// DriverInstruct: the business object of instructs: the record operations of the REST API over
// the API form, and the reads that enrich instructs with what the platform knows of their user,
// table and records, and with their log lines.
//
// Errors: 130040010, 130040011, 130040012 (conversions of the form); 130040008, 130040009 and the
// store's codes (store operations); Get: 130040013 (table schema), 130040014 (record), 130040015
// "查询驱动日志所属表记录的表为空" (records without a table), 130040016 (user); Query: 130040017
// (time filter), 130040018 (stored record list), 130040016 (users). In Query a table or record
// look-up that fails only leaves the instructs less enriched and is logged.
//
// Platform calls per Query, whatever the page size: one user look-up, one schema look-up and at
// most one record look-up per distinct table, then one relation read and one log-line read from
// the database. Get makes at most one call of each kind.
//
// Thread-safe: no state besides the shared stores.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/page.h"
#include "internal/model/driver_instruct.h"
#include "internal/model/driver_instruct_log.h"
#include "internal/model/entity/driver_instruct.h"
#include "service/store/query_option.h"

namespace bll {

class DriverInstruct {
 public:
  // instructs: the instruct store, whose platform client serves the enrichment; logs: the
  // instruct-log store (relations and log lines).
  DriverInstruct(std::shared_ptr<model::DriverInstruct> instructs,
                 std::shared_ptr<model::DriverInstructLog> logs);

  // Stores the instruct and leaves in form->id the id it was stored under (a new one when the
  // form had none).
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverInstructSchema* form);
  errors::Status Update(const base::Context& ctx, const std::string& project, const std::string& id,
                        entity::DriverInstructSchema form);
  errors::Status Replace(const base::Context& ctx, const std::string& project,
                         const std::string& id, entity::DriverInstructSchema form);
  // The instruct with its whole table schema, the whole record of its first record id (the
  // others stay id-only) and its whole user; `logs` stays empty. An unknown id yields an empty
  // form.
  errors::Result<entity::DriverInstructSchema> Get(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id);
  // The instructs of a query document, each with its user (`id`, `name`), its table schema, the
  // records (`id`, `name`) that the page's instructs address in its table, and its log lines:
  // per serial number of its attempts (in the order the attempts were recorded), the lines of
  // that attempt in time order.
  errors::Result<Page<entity::DriverInstructSchema>> Query(const base::Context& ctx,
                                                           const std::string& project,
                                                           store::QueryOption q);
  // Deletes the instruct; its relations and log lines stay.
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);

 private:
  std::shared_ptr<model::DriverInstruct> instructs_;
  std::shared_ptr<model::DriverInstructLog> logs_;
};

}  // namespace bll
