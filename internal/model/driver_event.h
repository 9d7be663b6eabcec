// DriverEvent store: the events drivers reported, in the project's table "driver_event".
//
// The first use of a project's table in this process brings an existing table in line with the
// record's declaration (missing columns, and the indexes the common event lists need), so that
// tables created by older versions gain them once. A table that does not exist yet is left to the
// first write, which creates it complete.
//
// Errors: 130020008 "数据为空" for a missing record; the store's response errors (100030001,
// 100030002); the plain error "时间范围字段格式错误:%s" for a time filter text that does not read
// as "YYYY-MM-DD hh:mm:ss". Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/driver_event_batch.h"
#include "internal/model/entity/driver_event.h"
#include "service/store/db.h"
#include "service/store/query_option.h"

namespace model {

// The count of a query document (0 unless it asks for one) and the records it selected.
struct DriverEventList {
  int64_t count = 0;
  std::vector<entity::DriverEvent> records;
};

class DriverEvent {
 public:
  // db: the relational store, shared with the other stores.
  explicit DriverEvent(std::shared_ptr<store::DB> db);

  // Stores the record; one without id gets a new object id and one without time the current
  // time (whole seconds), both written back into it. Returns once the row is committed; rows of
  // concurrent calls are committed together (EventInserter).
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverEvent* record);
  // The record's non-empty fields (Update) or all of them (Replace) to the row `id`; rows
  // affected.
  errors::Result<int64_t> Update(const base::Context& ctx, const std::string& project,
                                 const std::string& id, entity::DriverEvent record);
  errors::Result<int64_t> Replace(const base::Context& ctx, const std::string& project,
                                  const std::string& id, entity::DriverEvent record);
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);
  // A missing row yields an empty record (empty id).
  errors::Result<entity::DriverEvent> Get(const base::Context& ctx, const std::string& project,
                                          const std::string& id);
  // Texts inside an object under the filter's `time` are read as local times first
  // (ReadTimeRange).
  errors::Result<DriverEventList> Query(const base::Context& ctx, const std::string& project,
                                        store::QueryOption q);

 private:
  // Runs the table update of the project's first use (see the top of this file).
  void Prepare(const base::Context& ctx, const std::string& project);

  std::shared_ptr<store::DB> db_;
  EventInserter inserter_;
  std::mutex mu_;                   // guards prepared_ and preparing_
  std::set<std::string> prepared_;  // projects (one shared entry under SQLite) brought in line
  std::set<std::string> preparing_;
};

// Replaces every text inside an object under `filter["time"]` by the local time it names in the
// form "YYYY-MM-DD hh:mm:ss"; fails with "时间范围字段格式错误:<parse error>" (a plain error).
// Each time bound then becomes a condition on the column itself under a top-level `$and` (the
// same rows, but conditions the indexes on time serve).
errors::Status ReadTimeRange(store::Value::Object& filter);

// Reads "YYYY-MM-DD hh:mm:ss" as a local wall-clock time; nothing else is accepted.
errors::Result<util::SystemTime> ParseLocalDateTime(std::string_view text);

}  // namespace model
