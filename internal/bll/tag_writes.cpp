// TagWrites: the single attempt of a tag write and the tag definition.
#include "internal/bll/tag_writes.h"

#include <utility>

#include "apiclient/client.h"
#include "base/executor.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/command_attempts.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/road.h"
#include "internal/bll/table_routing.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// The first entry of `tags` whose `id` is the text `id`; null when none.
Json FindTag(const std::optional<std::vector<Json>>& tags, const std::string& id) {
  // A schema without a tag list is treated like one that lacks the tag.
  if (!tags) return nullptr;
  for (const auto& t : *tags) {
    if (!t.is_object()) continue;
    auto it = t.find("id");
    // The type is tested first because get<std::string>() throws on a value that is not a string.
    // An id stored as the number 7 therefore doesn't match "7".
    if (it != t.end() && it->is_string() && it->get<std::string>() == id) return t;
  }
  return nullptr;
}

}  // namespace

TagWrites::TagWrites(std::shared_ptr<apiclient::Client> api, CommandAttempts& attempts,
                     const TableRouting& routing, DriverLink& link, base::Executor& command_road)
    : api_(std::move(api)),
      attempts_(attempts),
      routing_(routing),
      link_(link),
      command_road_(command_road) {}

// Does everything that must succeed before the driver is contacted and returns the encoded tag
// definition. The steps build on each other: the table schema, the instruct record, the device
// record, then the tag looked up in both. The first failure returns at once, and WriteOnce hands
// it to FailEarly.
errors::Result<std::string> TagWrites::Prepare(Attempt& a, const Caller& caller,
                                               const entity::WriteTag& wt) {
  const auto& ctx = a.ctx;
  a.Begin();
  // A missing client gets the same code as a failed schema read.
  if (!api_) {
    return errors::Fail(errors::Wrap400(errors::Error::New("platform client not configured"),
                                errors::kCodeDriverTableSchema));
  }
  Json raw;
  auto got = api_->GetTableSchema(ctx, caller.ProjectID, wt.table, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverTableSchema));
  auto schema = entity::TableStruct::FromJSON(raw);
  if (!schema) return errors::Fail(errors::Wrap400(schema.error(), errors::kCodeDriverTableSchema));

  entity::DriverInstructSchema form;
  form.user = {{"id", caller.UserID}};
  form.table = {{"id", schema->id}};
  form.tableData = std::vector<Json>{{{"id", wt.tableData}}};
  form.tag = wt;
  // Recorded before the device record and the tag are looked up, so a write that names an unknown
  // one still leaves its instruct record. If recording fails, the write stops here.
  if (auto st = attempts_.RecordInstruct(a, std::move(form)); !st) return errors::Fail(st.error());
  a.entry["table"] = {{"id", schema->id}};

  // Unlike a command's, this failure carries no code.
  auto records = attempts_.QueryDeviceRecord(ctx, caller.ProjectID, wt.table, wt.tableData);
  if (!records) {
    return errors::Fail(errors::Error::Newf("查询表[{}]数据[{}]错误, {}", wt.table, wt.tableData,
                                            records.error().Text()));
  }
  // The query worked but matched nothing, so this answers a coded 400 naming the table and record,
  // unlike the failed query above. It also guards the front() below.
  if (records->empty()) {
    return errors::Fail(errors::NewResponsef(
        400, errors::kCodeDriverDeviceNotFound, Json{{"table", wt.table}, {"id", wt.tableData}},
        errors::kMsgDriverDeviceNotFound, wt.table, wt.tableData));
  }
  auto record = entity::TableDataSchema::FromJSON(records->front());
  if (!record) {
    return errors::Fail(errors::Error::Newf("查询表[{}]数据[{}]错误, {}", wt.table, wt.tableData,
                                            record.error().Text()));
  }
  auto def = TagDefinition(wt, *schema, *record);
  if (!def) return errors::Fail(def.error());
  // Reached only once the tag is found; an unknown tag or record ends the attempt without this
  // "send" trigger.
  attempts_.Trigger(a.project, a.table_id, a.record_id, "send", a.trigger_command);
  return Encode(*def, errors::kCodeDriverTagEncode);
}

errors::Result<Json> TagDefinition(const entity::WriteTag& wt, const entity::TableStruct& table,
                                   const entity::TableDataSchema& record) {
  // The table's tags are searched first and the record's only when that finds nothing: if both
  // define "t1", the table's definition is used.
  Json def = FindTag(table.device.tags, wt.id);
  if (def.is_null()) def = FindTag(record.device.tags, wt.id);
  if (def.is_null() || def.empty()) {
    return errors::Fail(
        errors::New400Response(errors::kCodeDriverTagNotFound, errors::kMsgDriverTagNotFound));
  }
  // `def` is a copy, so the schema stays unchanged; parameters already in the definition are
  // replaced by those of the write.
  def["params"] = wt.params;
  return def;
}

void TagWrites::WriteOnce(const base::Context& ctx, const Caller& caller,
                          const entity::WriteTag& wt, Done<Json> done) {
  // Shared because the attempt must live on until the driver's answer, after this function has
  // returned.
  auto a = std::make_shared<Attempt>();
  a->kind = Attempt::Kind::kTag;
  a->ctx = ctx;
  a->request_type = caller.RequestType;
  a->project = caller.ProjectID;
  a->table_id = wt.table;
  a->record_id = wt.tableData;
  a->trigger_command = wt;
  // Filled before the first step that can fail, so FailEarly has an entry to work with; Prepare
  // later replaces the table id with the one from the schema.
  a->entry = {{"type", "发送指令"},
              {"message", "发送数据点"},
              {"table", {{"id", wt.table}}},
              {"tableData", {{"id", wt.tableData}}},
              {"user", {{"id", caller.UserID}}},
              {"remoteAddr", caller.RemoteAddr},
              {"data", {{"id", wt.id}, {"params", wt.params}}}};

  auto bytes = Prepare(*a, caller, wt);
  if (!bytes) return attempts_.FailEarly(*a, bytes.error(), std::move(done));
  // Asked after Prepare, so an unknown tag is reported ahead of a table that no service serves.
  auto service = routing_.ServingService(a->project, wt.table);
  if (!service) return attempts_.FailEarly(*a, service.error(), std::move(done));

  attempts_.SendThenFinish(
      a,
      [&](Done<Json> answered) {
        // The lambda refers to locals of WriteOnce and moves the bytes out, so it must run once
        // only, and before WriteOnce returns.
        link_.Call<model::StreamKind::kWriteTag>(
            ctx, *service, RunMessage(wt.table, wt.tableData, a->serial_no, std::move(*bytes)),
            std::move(answered));
      },
      std::move(done));
}

void TagWrites::WriteTagAsync(const base::Context& ctx, Caller caller, entity::WriteTag wt,
                              Done<Json> done) {
  // Copies everything the queued write needs, and keeps `done` usable for the refusal below, which
  // runs on the calling thread.
  bool queued = command_road_.TryPost([this, ctx, caller, wt, done] {
    WriteOnce(ctx, caller, wt, done);
  });
  if (!queued) done(errors::Fail(RoadBusy(command_road_.Name())));
}

errors::Result<Json> TagWrites::WriteTag(const base::Context& ctx, const Caller& caller,
                                      const entity::WriteTag& wt) {
  // Blocks until the outcome is there, so a command road thread must not call it: the write itself
  // needs a thread of that road.
  return Await<Json>([&](Done<Json> done) { WriteTagAsync(ctx, caller, wt, std::move(done)); });
}

}  // namespace bll
