// DriverInstructLog: record operations on instruct-log lines and the handler of driver reports.
#include "internal/bll/driver_instruct_log.h"

#include <chrono>
#include <utility>

#include "logger/logger.h"
#include "service/util/timex.h"

namespace bll {

DriverInstructLog::DriverInstructLog(std::shared_ptr<model::DriverInstructLog> store,
                                     DriverInstructLogSettings settings)
    : store_(std::move(store)), settings_(settings) {}

errors::Status DriverInstructLog::Create(const base::Context& ctx, const std::string& project,
                                         entity::DriverInstructLogSchema* form) {
  // As no form exists to convert, the store is called with a null record and its answer is
  // returned as it is.
  if (form == nullptr) return store_->Create(ctx, project, nullptr);
  // Unlike the conversion of an instruct form, this one has no failure result to test, so the
  // store is the first step that can report an error.
  entity::DriverInstructLog record = form->ToEntity();
  if (auto s = store_->Create(ctx, project, &record); !s) return s;
  // Reached only after a successful write; on failure the form keeps the id it came with.
  form->id = record.id;
  return {};
}

errors::Status DriverInstructLog::Update(const base::Context& ctx, const std::string& project,
                                         const std::string& id,
                                         entity::DriverInstructLogSchema form) {
  // Only a failure of the store is passed on; the value it returns on success is dropped, so the
  // status does not tell the caller what that value was.
  auto n = store_->Update(ctx, project, id, form.ToEntity());
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Status DriverInstructLog::Replace(const base::Context& ctx, const std::string& project,
                                          const std::string& id,
                                          entity::DriverInstructLogSchema form) {
  auto n = store_->Replace(ctx, project, id, form.ToEntity());
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Result<entity::DriverInstructLogSchema> DriverInstructLog::Get(const base::Context& ctx,
                                                                       const std::string& project,
                                                                       const std::string& id) {
  auto record = store_->Get(ctx, project, id);
  if (!record) return errors::Fail(record.error());
  // The form starts empty and is filled from whatever record the store returned. A failed read has
  // already left above, so an empty form is a successful answer.
  entity::DriverInstructLogSchema form;
  form.FromEntity(&*record);
  return form;
}

errors::Result<Page<entity::DriverInstructLogSchema>> DriverInstructLog::Query(
    const base::Context& ctx, const std::string& project, store::QueryOption q) {
  std::vector<entity::DriverInstructLog> records;
  auto count = store_->Query(ctx, project, std::move(q), &records);
  if (!count) return errors::Fail(count.error());
  Page<entity::DriverInstructLogSchema> page;
  // The count is what the store reported, not the number of records read, so the two need not
  // agree.
  page.count = *count;
  page.items.reserve(records.size());
  for (const auto& r : records) {
    // A fresh form for each record keeps fields of the previous line from carrying over.
    entity::DriverInstructLogSchema form;
    form.FromEntity(&r);
    page.items.push_back(std::move(form));
  }
  return page;
}

errors::Status DriverInstructLog::Delete(const base::Context& ctx, const std::string& project,
                                         const std::string& id) {
  return store_->Delete(ctx, project, id);
}

errors::Status DriverInstructLog::CreateRelation(const base::Context& ctx,
                                                 const std::string& project,
                                                 entity::DriverInstructRelation* relation) {
  // The caller's own relation object goes to the store, which is how a generated id ends up in
  // relation->id.
  return store_->CreateInstructLogRelation(ctx, project, relation);
}

// Turns the report into an ordinary form and stores it through Create, so reported lines take the
// same conversion as those of the REST API. The id that Create leaves in the form is not handed
// back.
errors::Status DriverInstructLog::Handler(const base::Context& ctx, const std::string& project,
                                          const entity::Log& m) {
  // Tested before anything else: with the setting on, a report is dropped without a log entry and
  // the driver's caller sees success.
  if (settings_.CloseDriverInstruct) return {};
  // A time past the four-digit years cannot be written as a time text: such a report is taken
  // as untimed.
  util::SystemTime at = util::Now();
  // The current time stands unless the report has a time above 0 that converts. A missing time, 0
  // and -5 all keep it, and value_or(at) does the same for a value out of range. A time of
  // 1700000000123 gives 2023-11-14 22:13:20 UTC once the milliseconds are cut.
  if (m.time && *m.time > 0) at = util::FromUnixMillis(*m.time).value_or(at);
  entity::DriverInstructLogSchema form;
  form.type = "驱动";
  form.serialNo = m.serialNo;
  form.status = m.status;
  form.desc = m.desc;
  // The form carries its time as text, which Create reads back while converting. An unreadable
  // text would be dropped there, hence the fallback above is applied before formatting.
  form.time = util::FormatRFC3339(at);
  if (auto s = Create(ctx, project, &form); !s) {
    logger::WithContext(ctx).Errorf("保存项目[{}]、指令日志错误, {}", project, s.error().Text());
    return s;
  }
  return {};
}

}  // namespace bll
