// DriverEvent: the business object of driver events: the record operations of the REST API over
// the API form, reads that enrich an event with its table and record from the platform, and
// Handler, which stores the events drivers report and starts the platform's event flows.
//
// Errors: those of the conversions and the store (130020008, 130020010 to 130020012, 100030001,
// 100030002, the time-filter text of Query); 130020009 when a report's table cannot be read;
// 130020013 and 130020014 when an enriching read of a schema or of records fails.
//
// Threads: every operation runs on its caller's thread; the flow trigger of a stored report runs
// on the executor given to the constructor, bounded by FlowTimeout. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/data_aquisition.h"
#include "base/context.h"
#include "base/executor.h"
#include "errors/error.h"
#include "internal/bll/page.h"
#include "internal/flow/flow.h"
#include "internal/model/driver_event.h"
#include "internal/model/entity/driver_event.h"
#include "service/cache/cache.h"
#include "service/redisdb/redis.h"
#include "service/store/query_option.h"

namespace bll {

struct DriverEventSettings {
  // How long the flow trigger of one stored report may run, queueing on the executor included.
  std::chrono::milliseconds FlowTimeout{std::chrono::seconds(60)};
  // Flow triggers queued or running at once; the trigger of a report stored beyond the bound is
  // skipped and logged (the report itself is stored and acknowledged).
  int64_t MaxPendingFlows = 10000;
  // How long a table the platform confirmed for a report stays confirmed for later reports of the
  // same project and table, as the platform's own caches of schemas keep them; 0: every report
  // reads the schema. A table the platform does not know is never remembered.
  std::chrono::milliseconds SchemaCacheTTL{std::chrono::seconds(60)};
};

class DriverEvent {
 public:
  // store: the event store; redis, client, cache_client: what the event flow trigger reads
  // through (Redis caches, the platform client, its table-keyed facade), the client also serving
  // the table and record reads here; executor: runs the flow triggers (owned and stopped by the
  // caller); settings: see DriverEventSettings.
  DriverEvent(std::shared_ptr<model::DriverEvent> store, std::shared_ptr<redisdb::RedisDB> redis,
              std::shared_ptr<apiclient::Client> client,
              std::shared_ptr<apiclient::DataAquisitionClient> cache_client,
              std::shared_ptr<base::Executor> executor, DriverEventSettings settings = {});
  ~DriverEvent();
  DriverEvent(const DriverEvent&) = delete;
  DriverEvent& operator=(const DriverEvent&) = delete;

  // Stores the event and leaves in form->id the id it was stored under (a new one when the form
  // had none).
  errors::Status Create(const base::Context& ctx, const std::string& project,
                        entity::DriverEventSchema* form);
  errors::Status Update(const base::Context& ctx, const std::string& project, const std::string& id,
                        entity::DriverEventSchema form);
  errors::Status Replace(const base::Context& ctx, const std::string& project,
                         const std::string& id, entity::DriverEventSchema form);
  // The event with its whole table schema and whole record when it names both; an unknown id
  // yields an empty form, not an error.
  errors::Result<entity::DriverEventSchema> Get(const base::Context& ctx,
                                                const std::string& project, const std::string& id);
  // The events in the store's order; each event's `tableData` becomes its record's `id` and
  // `name` (one schema read and one record query per table of the page).
  errors::Result<Page<entity::DriverEventSchema>> Query(const base::Context& ctx,
                                                        const std::string& project,
                                                        store::QueryOption q);
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);

  // Stores one event a driver reported, at its `time` (milliseconds since the Unix epoch) when
  // above 0, else now, once the platform knows its table (its schema read, or remembered for
  // SchemaCacheTTL; nothing is stored when the read fails). Returns once the event is stored;
  // its flows start in the background.
  errors::Status Handler(const base::Context& ctx, const std::string& project,
                         const flow::DriverEvent& report);

  // Cancels the flow triggers queued or running; later reports start none. Call before
  // stopping the executor, so that shutdown does not wait for slow flows.
  void Stop();
  // Flow triggers queued or running now.
  int64_t PendingFlows() const { return pending_->load(); }

 private:
  void StartFlows(const std::string& project, const flow::DriverEvent& report);
  // The id the report's table is stored under, once the platform knows the table.
  errors::Result<std::string> ConfirmTable(const base::Context& ctx, const std::string& project,
                                           const std::string& table);
  // Sets `tableData` of the listed events of `table` to their records' id and name.
  errors::Status EnrichTable(const base::Context& ctx, const std::string& project,
                             const std::string& table, const std::vector<std::string>& ids,
                             const std::vector<size_t>& events,
                             std::vector<entity::DriverEventSchema>* forms);

  std::shared_ptr<model::DriverEvent> store_;
  std::shared_ptr<redisdb::RedisDB> redis_;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<apiclient::DataAquisitionClient> cache_client_;
  std::shared_ptr<base::Executor> executor_;
  DriverEventSettings settings_;
  // Tables confirmed by the platform: "<project>\n<table>" -> the schema's id. Null when off.
  std::unique_ptr<cache::Cache<std::string>> tables_;
  // Ended by Stop: the parent of every flow trigger's context.
  base::Context root_;
  std::function<void()> cancel_;
  // Flow triggers queued or running; shared with the tasks, which may outlive this object.
  std::shared_ptr<std::atomic<int64_t>> pending_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace bll
