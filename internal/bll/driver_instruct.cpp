// DriverInstruct: record operations on instructs and the enriched read by id. The enriched list
// query lives in driver_instruct_query.cpp.
#include "internal/bll/driver_instruct.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "errors/codes.h"
#include "errors/response_error.h"

namespace bll {

namespace {

using Json = nlohmann::json;


}  // namespace

DriverInstruct::DriverInstruct(std::shared_ptr<model::DriverInstruct> instructs,
                               std::shared_ptr<model::DriverInstructLog> logs)
    : instructs_(std::move(instructs)), logs_(std::move(logs)) {}

errors::Status DriverInstruct::Create(const base::Context& ctx, const std::string& project,
                                      entity::DriverInstructSchema* form) {
  // A null form is passed on as a null record, so the caller gets the store's own answer and
  // ToEntity() is not called through a null pointer.
  if (form == nullptr) return instructs_->Create(ctx, project, nullptr);
  auto record = form->ToEntity();
  if (!record) return errors::Fail(record.error());
  // The store works on the local record, so the id is copied back from there, and only after
  // success: when the store fails, form->id keeps the value the caller gave it.
  if (auto s = instructs_->Create(ctx, project, &*record); !s) return s;
  form->id = record->id;
  return {};
}

errors::Status DriverInstruct::Update(const base::Context& ctx, const std::string& project,
                                      const std::string& id, entity::DriverInstructSchema form) {
  // Conversion comes before the store call, so a form that does not convert leaves the stored
  // instruct untouched. Of the store's result only a failure is passed on; its value is dropped.
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  auto n = instructs_->Update(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Status DriverInstruct::Replace(const base::Context& ctx, const std::string& project,
                                       const std::string& id, entity::DriverInstructSchema form) {
  // Same order as in Update: a form that fails to convert is rejected before the stored instruct
  // is replaced.
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  auto n = instructs_->Replace(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Status DriverInstruct::Delete(const base::Context& ctx, const std::string& project,
                                      const std::string& id) {
  return instructs_->Delete(ctx, project, id);
}

// Reads the stored instruct, converts it to a form, then overwrites the form's table, first record
// and user with the platform's documents. Any look-up that fails discards the whole form, whereas
// Query tolerates failed table and record look-ups.
errors::Result<entity::DriverInstructSchema> DriverInstruct::Get(const base::Context& ctx,
                                                                 const std::string& project,
                                                                 const std::string& id) {
  auto record = instructs_->Get(ctx, project, id);
  if (!record) return errors::Fail(record.error());
  entity::DriverInstructSchema form;
  if (auto s = form.FromEntity(&*record); !s) return errors::Fail(s.error());
  const bool has_records = form.tableData && !form.tableData->empty();
  // Record ids mean nothing without the table they belong to. The test stands before the early
  // return below, which would otherwise hand out an instruct with records but neither table nor
  // user as a success.
  if (has_records && record->table.empty()) {
    return errors::Fail(
        errors::New400Response(errors::kCodeInstructNoTable, errors::kMsgInstructNoTable));
  }
  // Nothing refers to the platform, so no client is needed. The empty form of an unknown id leaves
  // here too.
  if (record->table.empty() && record->user.empty()) return form;
  apiclient::Client* client = instructs_->client().get();
  if (client == nullptr) return errors::Fail(errors::Error::New("no platform client"));

  if (!record->table.empty()) {
    Json schema;
    auto got = client->GetTableSchema(ctx, project, record->table, &schema);
    if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeInstructTableSchema));
    form.table = std::move(schema);
  }
  // The check above guarantees that record->table is not empty when has_records is true.
  if (has_records) {
    // Only the first record is read: an instruct addresses one record except in batch runs,
    // whose record lists may be long.
    Json& first = form.tableData->front();
    // The answer goes into a separate document because `first` still supplies the id for the call.
    // With stored ids r1, r2 and r3, r1 is replaced by its whole record while r2 and r3 stay as
    // they are.
    Json data;
    auto got = client->GetTableData(ctx, project, record->table, first.value("id", ""), &data);
    if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeInstructRecordData));
    first = std::move(data);
  }
  if (!record->user.empty()) {
    Json user;
    auto got = client->GetUser(ctx, project, record->user, &user);
    if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeInstructUsers));
    form.user = std::move(user);
  }
  return form;
}

}  // namespace bll
