// DriverEvent: the record operations, the enriching reads and the handling of driver reports.
#include "internal/bll/driver_event.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/road.h"
#include "internal/model/entity/convert.h"
#include "logger/logger.h"

namespace bll {
namespace {

using Json = nlohmann::json;


// The report's time: milliseconds since the Unix epoch when above 0, else now. A time past the
// four-digit years cannot be written as a time text: such a report is taken as untimed.
util::SystemTime ReportTime(const flow::DriverEvent& r) {
  if (r.UnixTime && *r.UnixTime > 0) {
    if (auto t = util::FromUnixMillis(*r.UnixTime)) return *t;
  }
  return util::Now();
}

// "map[t1:[r1 r2] t2:[r3]]": the table-to-record-ids map as the debug line shows it.
std::string MapText(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  for (const auto& [table, ids] : m) {
    // The opening "map[" is 4 characters long, so a longer text means an entry is already written
    // and needs a space before the next one.
    if (out.size() > 4) out += ' ';
    out += fmt::format("{}:[{}]", table, fmt::join(ids, " "));
  }
  return out + "]";
}

// Decrements the pending-trigger count when the task holding it is run or dropped.
class PendingSlot {
 public:
  // Takes over one unit that the caller has already added to the count; building a slot without
  // that increment would drive the count too low.
  explicit PendingSlot(std::shared_ptr<std::atomic<int64_t>> pending)
      : pending_(std::move(pending)) {}
  ~PendingSlot() { pending_->fetch_sub(1); }
  // A copy would subtract a second time for a single increment.
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

 private:
  // Shared with DriverEvent, so a task that outlives the object still has a counter to decrement.
  std::shared_ptr<std::atomic<int64_t>> pending_;
};

}  // namespace

DriverEvent::DriverEvent(std::shared_ptr<model::DriverEvent> store,
                         std::shared_ptr<redisdb::RedisDB> redis,
                         std::shared_ptr<apiclient::Client> client,
                         std::shared_ptr<apiclient::DataAquisitionClient> cache_client,
                         std::shared_ptr<base::Executor> executor, DriverEventSettings settings)
    : store_(std::move(store)),
      redis_(std::move(redis)),
      client_(std::move(client)),
      cache_client_(std::move(cache_client)),
      executor_(std::move(executor)),
      settings_(settings) {
  // Flow triggers derive their contexts from this root, so one call of `cancel_` ends them all;
  // the record operations run under their callers' contexts and are not affected.
  std::tie(root_, cancel_) = base::Context::Background().WithCancel();
  // With a TTL of zero or less `tables_` stays null, and ConfirmTable then reads the schema from
  // the platform for every report.
  if (settings_.SchemaCacheTTL.count() > 0) {
    tables_ = std::make_unique<cache::Cache<std::string>>(settings_.SchemaCacheTTL);
  }
}

// Cancels without waiting: tasks still queued hold their own references to the clients and the
// counter, and use nothing of this object.
DriverEvent::~DriverEvent() { Stop(); }

void DriverEvent::Stop() { cancel_(); }

errors::Status DriverEvent::Create(const base::Context& ctx, const std::string& project,
                                   entity::DriverEventSchema* form) {
  // A null form goes to the store as a null record, so the store decides the outcome; there is no
  // form to write an id back to.
  if (form == nullptr) return store_->Create(ctx, project, nullptr);
  auto record = form->ToEntity();
  if (!record) return errors::Fail(record.error());
  if (auto s = store_->Create(ctx, project, &*record); !s) return s;
  // The id is read from the stored record only after success; a failed create leaves the caller's
  // form as it was.
  form->id = record->id;
  return {};
}

errors::Status DriverEvent::Update(const base::Context& ctx, const std::string& project,
                                   const std::string& id, entity::DriverEventSchema form) {
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  // The value the store returns on success is dropped, so the caller learns only whether the call
  // failed.
  auto n = store_->Update(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Status DriverEvent::Replace(const base::Context& ctx, const std::string& project,
                                    const std::string& id, entity::DriverEventSchema form) {
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  auto n = store_->Replace(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Status DriverEvent::Delete(const base::Context& ctx, const std::string& project,
                                   const std::string& id) {
  return store_->Delete(ctx, project, id);
}

errors::Result<entity::DriverEventSchema> DriverEvent::Get(const base::Context& ctx,
                                                           const std::string& project,
                                                           const std::string& id) {
  auto record = store_->Get(ctx, project, id);
  if (!record) return errors::Fail(record.error());
  entity::DriverEventSchema form;
  if (auto s = form.FromEntity(&*record); !s) return errors::Fail(s.error());
  // Both ids are needed to read the platform; an event lacking either is returned as stored,
  // without a platform call.
  if (record->table.empty() || record->tableData.empty()) return form;
  Json schema;
  auto got = client_->GetTableSchema(ctx, project, record->table, &schema);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeEventTableSchema, nullptr));
  Json data;
  auto read = client_->GetTableData(ctx, project, record->table, record->tableData, &data);
  if (!read) return errors::Fail(errors::Wrap400(read.error(), errors::kCodeEventRecordData, nullptr));
  // Assigned only after both reads have succeeded. Unlike Query, which keeps the id-only table
  // object, a single event carries the whole schema and the whole record.
  form.table = std::move(schema);
  form.tableData = std::move(data);
  return form;
}

errors::Result<Page<entity::DriverEventSchema>> DriverEvent::Query(const base::Context& ctx,
                                                                   const std::string& project,
                                                                   store::QueryOption q) {
  auto list = store_->Query(ctx, project, std::move(q));
  if (!list) return errors::Fail(list.error());
  Page<entity::DriverEventSchema> page;
  // The count is the store's own figure, not the number of items converted below.
  page.count = list->count;
  page.items.reserve(list->records.size());
  std::map<std::string, std::vector<std::string>> ids;      // table -> record ids, once each
  std::map<std::string, std::vector<size_t>> events;        // table -> indexes into page.items
  for (const auto& record : list->records) {
    entity::DriverEventSchema form;
    if (auto s = form.FromEntity(&record); !s) return errors::Fail(s.error());
    if (!record.table.empty() && !record.tableData.empty()) {
      auto& table_ids = ids[record.table];
      // Keeps each record id once per table, in order of first appearance. Events on t1 for r1, r1
      // and r2 give ids [r1, r2] but indexes [0, 1, 2], so the platform is asked for two records
      // and all three events are filled.
      if (std::find(table_ids.begin(), table_ids.end(), record.tableData) == table_ids.end()) {
        table_ids.push_back(record.tableData);
      }
      // Taken before the push below, so the current size is the index this form is about to get.
      events[record.table].push_back(page.items.size());
    }
    page.items.push_back(std::move(form));
  }
  if (ids.empty()) return page;
  logger::WithContext(ctx).Debugf("数据数组: {}", MapText(ids));
  // One schema read and one record query per distinct table, however many events share it; the
  // first failure fails the whole page.
  for (const auto& [table, table_ids] : ids) {
    auto s = EnrichTable(ctx, project, table, table_ids, events[table], &page.items);
    if (!s) return errors::Fail(s.error());
  }
  return page;
}

errors::Status DriverEvent::EnrichTable(const base::Context& ctx, const std::string& project,
                                        const std::string& table,
                                        const std::vector<std::string>& ids,
                                        const std::vector<size_t>& events,
                                        std::vector<entity::DriverEventSchema>* forms) {
  // The schema is read for its failure only: listed events keep their id-only table object.
  auto schema = client_->GetTableSchema(ctx, project, table);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeEventTableSchema, nullptr));
  Json query = {{"filter", {{"id", {{"$in", ids}}}}}, {"project", {{"id", 1}, {"name", 1}}}};
  Json records;
  auto n = client_->QueryTableDataByTableId(ctx, project, table, query, &records);
  if (!n) return errors::Fail(errors::Wrap400(n.error(), errors::kCodeEventRecordData, nullptr));
  std::map<std::string, Json> by_id;
  // A reply that is not an array leaves `by_id` empty, and the events then keep their id-only
  // records.
  if (records.is_array()) {
    for (const auto& r : records) {
      if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
      // Only what was asked for, whatever else the platform sent.
      Json kept = {{"id", r["id"]}};
      if (r.contains("name")) kept["name"] = r["name"];
      by_id[r["id"].get<std::string>()] = std::move(kept);
    }
  }
  for (size_t i : events) {
    auto& form = (*forms)[i];
    // `value` falls back to an empty text when the id is absent, but it throws if `tableData` is
    // not a JSON object, so FromEntity must have produced one.
    auto it = by_id.find(form.tableData.value("id", ""));
    // A record the platform did not return, such as a deleted one, is no error: its event keeps
    // the id alone. The entry is copied, not moved, because several events may share it.
    if (it != by_id.end()) form.tableData = it->second;
  }
  return {};
}

errors::Status DriverEvent::Handler(const base::Context& ctx, const std::string& project,
                                    const flow::DriverEvent& report) {
  auto log = logger::WithContext(ctx);
  // Read before the platform call, so an untimed report is stamped with its arrival and not with
  // the end of the schema read.
  util::SystemTime at = ReportTime(report);
  auto table = ConfirmTable(ctx, project, report.Table);
  if (!table) {
    log.Errorf("查询项目[{}] 表[{}]事件信息错误, {}", project, report.Table, table.error().Text());
    return errors::Fail(errors::Wrap400(table.error(), errors::kCodeEventTableRead, nullptr));
  }
  entity::DriverEventSchema form;
  form.event = report.EventID;
  form.table = Json{{"id", *table}};  // of the schema only its id is stored
  form.tableData = Json{{"id", report.ID}};
  form.data = report.Data;
  form.time = entity::FormatTime(at);
  if (auto s = Create(ctx, project, &form); !s) {
    log.Errorf("保存项目[{}]、事件信息错误, {}", project, s.error().Text());
    return s;
  }
  // Reached only once the event is stored. The flows get the driver's report as it came, not the
  // stored form, and their failure never changes the result of this call.
  StartFlows(project, report);
  return {};
}

errors::Result<std::string> DriverEvent::ConfirmTable(const base::Context& ctx,
                                                      const std::string& project,
                                                      const std::string& table) {
  // The line break keeps the two parts apart: without it project "ab" with table "c" and project
  // "a" with table "bc" would share a key.
  const std::string key = project + '\n' + table;
  if (tables_) {
    if (auto id = tables_->Get(key)) return *id;
  }
  Json schema;
  auto got = client_->GetTableSchema(ctx, project, table, &schema);
  if (!got) return errors::Fail(got.error());
  // A schema without an id still files the event under the table the driver named.
  std::string id = table;
  if (schema.is_object() && schema.contains("id") && schema["id"].is_string() &&
      !schema["id"].get_ref<const std::string&>().empty()) {
    id = schema["id"].get<std::string>();
  }
  // Failed reads returned earlier, so only answers are cached; the fallback to the driver's own
  // table name is cached too.
  if (tables_) tables_->Set(key, id);
  return id;
}

void DriverEvent::StartFlows(const std::string& project, const flow::DriverEvent& report) {
  // Adding first and testing the previous value keeps concurrent callers from both taking the last
  // place. With a limit of 2, callers that see 0 or 1 go on, and one that sees 2 gives its unit
  // back and is refused.
  if (pending_->fetch_add(1) >= settings_.MaxPendingFlows) {
    pending_->fetch_sub(1);
    logger::Errorf("触发驱动事件流程错误,{}",
                   fmt::format("待执行的事件流程已达上限{}, 项目[{}]表[{}]记录[{}]事件[{}]未触发",
                               settings_.MaxPendingFlows, project, report.Table, report.ID,
                               report.EventID));
    return;
  }
  // From here the slot owns the unit. It is shared by all copies of the task, so the count drops
  // once, when the last copy is gone.
  auto slot = std::make_shared<PendingSlot>(pending_);
  // Its own context: the trigger outlives the call that stored the event, bounded from now.
  base::Context ctx = root_.WithTimeout(settings_.FlowTimeout);
  // Captures copies and not `this`: `project` and `report` are references that may end with the
  // call, and the task may run after this object is destroyed. The timeout is already running, so
  // time spent in the queue uses it up.
  bool queued = executor_->TryPost([slot, ctx, redis = redis_, cache = cache_client_,
                                     client = client_, project, report] {
    auto s = flow::TriggerExecDriverEvent(ctx, *redis, *cache, *client, project, report);
    if (!s) logger::WithContext(ctx).Errorf("触发驱动事件流程错误,{}", s.error().Text());
  });
  // A refused task is only logged: the event stays stored, and the slot releases its unit as the
  // last reference goes.
  if (!queued) logger::Errorf("触发驱动事件流程错误,{}", RoadBusy(executor_->Name()).Text());
}

}  // namespace bll
