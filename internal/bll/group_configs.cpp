// GroupConfigs: a group's tables and the sending of its configuration documents.
#include "internal/bll/group_configs.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <span>

#include "apiclient/client.h"
#include "base/executor.h"
#include "base/json.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/balance.h"
#include "internal/bll/driver_link.h"
#include "internal/bll/table_routing.h"

namespace bll {
namespace {

using Json = nlohmann::json;

// `tables` is moved into the document, so callers hand over a copy and keep their own list for the
// next instance.
entity::DriverInstanceConfig Document(const entity::DriverInstanceSchema& instance,
                                      const Json& device, std::vector<entity::TableSchema> tables) {
  entity::DriverInstanceConfig doc;
  doc.id = instance.id;
  doc.name = instance.name;
  doc.driverType = instance.driverType;
  doc.device = device;
  doc.tables = std::move(tables);
  return doc;
}

// The starts of one sending that are still out, and the first failure among them.
struct Sending {
  std::mutex mu;  // guards left, first
  // Counts documents, not requests sent: one that fails before sending is subtracted as well.
  size_t left = 0;
  std::optional<errors::Error> first;
  std::function<void()> cancel;  // ends the starts still waiting
  Done<void> done;
};

// The instance id goes both into the text and into the error's data as `id`, so a caller can find
// the instance without parsing the message.
errors::Error StartFailure(const std::string& id, const errors::Error& cause) {
  std::string message = fmt::format("执行实例 {} 重载错误,{}", id, cause.Text());
  return errors::WrapResponseWithField(errors::Error::New(message), 400, "",
                                       errors::kCodeDriverInstanceReload, Json{{"id", id}},
                                       message);
}

}  // namespace

// A null `api` fails only GroupTables; sending works through the link alone. The link cannot be
// copied and is used by reference, so it must outlive this object.
GroupConfigs::GroupConfigs(std::shared_ptr<apiclient::Client> api, DriverLink& link,
                           TableRouting& routing, base::Executor& reload_road)
    : api_(std::move(api)), link_(link), routing_(routing), reload_road_(reload_road) {}

// Returns either the complete list or an error with the group-schemas code, apart from a missing
// client, which gives a plain error. Disabled devices are already taken out.
errors::Result<std::vector<entity::TableSchema>> GroupConfigs::GroupTables(
    const base::Context& ctx, const std::string& project_id, const std::string& driver_type,
    const std::string& group_id) {
  if (!api_) return errors::Fail(errors::Error::New("platform client not configured"));
  Json raw;
  auto got =
      api_->QueryTableSchemaDeviceByDriverAndGroup(ctx, project_id, driver_type, group_id, &raw);
  if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeDriverGroupSchemas));
  std::vector<entity::TableSchema> tables;
  if (!raw.is_null() && !raw.is_array()) {
    return errors::Fail(
        errors::Wrap400(errors::Error::Newf("cannot decode {} into the table list", raw.type_name()),
                errors::kCodeDriverGroupSchemas));
  }
  // A null answer is walked as an empty array and gives an empty list, not an error.
  for (const auto& entry : raw.is_array() ? raw : Json::array()) {
    auto table = entity::TableSchema::FromJSON(entry);
    if (!table) return errors::Fail(errors::Wrap400(table.error(), errors::kCodeDriverGroupSchemas));
    if (table->devices) {
      // Only devices are removed, never the table, so the division among instances does not depend
      // on how many devices are active.
      std::erase_if(*table->devices, [](const auto& r) { return r.disable || r.off; });
    }
    tables.push_back(std::move(*table));
  }
  return tables;
}

void GroupConfigs::SendConfigsAsync(const base::Context& ctx, const std::string& project_id,
                                    const std::vector<entity::DriverInstanceSchema>& instances,
                                    const nlohmann::json& device,
                                    const std::vector<entity::TableSchema>& tables,
                                    Done<void> done) {
  auto connected = link_.Service().ServiceMap();
  // Disabled instances pass this check. If the only connected instance is disabled, the call goes
  // on and sends it a document without tables.
  bool any = std::any_of(instances.begin(), instances.end(),
                         [&](const auto& i) { return connected.contains(i.id); });
  if (!any) {
    return done(errors::Fail(errors::New400Response(errors::kCodeDriverNoUsableInstance,
                                                    errors::kMsgDriverNoUsableInstance)));
  }
  SendAll(ctx, Assign(project_id, instances, device, tables, connected), std::move(done));
}

// The outcome is normally posted to the reload road, so a caller waiting here on a worker of that
// road may hold the one it needs.
errors::Status GroupConfigs::SendConfigs(const base::Context& ctx, const std::string& project_id,
                                         const std::vector<entity::DriverInstanceSchema>& instances,
                                         const nlohmann::json& device,
                                         const std::vector<entity::TableSchema>& tables) {
  return Await<void>([&](Done<void> done) {
    SendConfigsAsync(ctx, project_id, instances, device, tables, std::move(done));
  });
}

// `instances` must not be empty, since the rule is read from its first entry. Routing is recorded
// here, ahead of the starts, and does not wait for them to succeed.
std::vector<entity::DriverInstanceConfig> GroupConfigs::Assign(
    const std::string& project_id, const std::vector<entity::DriverInstanceSchema>& instances,
    const nlohmann::json& device, const std::vector<entity::TableSchema>& tables,
    const model::DriverService::ServiceMapType& connected) {
  std::vector<const entity::DriverInstanceSchema*> enabled, disabled;
  for (const auto& i : instances) {
    // The pointers refer into `instances` and are used only within this call.
    if (connected.contains(i.id)) (i.disable ? disabled : enabled).push_back(&i);
  }
  std::vector<entity::DriverInstanceConfig> docs;
  // The rule of the group is read from the first instance of the whole list.
  const std::string& rule = instances.front().distributed;
  if (rule == "all") {
    for (const auto* i : enabled) {
      docs.push_back(Document(*i, device, tables));
      routing_.Record(project_id, tables, i->id);
    }
  } else if (rule != "customized") {
    // "customized" skips this branch, so enabled instances then get no document and their routing
    // stays as it was.
    auto ranges = LoadBalance(tables.size(), enabled.size());
    for (size_t n = 0; n < enabled.size(); ++n) {
      const auto [begin, end] = ranges[n];
      docs.push_back(Document(*enabled[n], device, {tables.begin() + begin, tables.begin() + end}));
      // subspan takes a count where the iterators above take an end: begin 3 and end 5 become
      // subspan(3, 2), the same two tables.
      routing_.Record(project_id, std::span(tables).subspan(begin, end - begin), enabled[n]->id);
    }
  }
  // Disabled instances that are connected serve nothing, whatever the rule.
  for (const auto* i : disabled) docs.push_back(Document(*i, device, {}));
  // Empty when the rule is "customized" and no disabled instance is connected; SendAll then
  // reports success without sending.
  return docs;
}

// `done` runs once, after every document has been accounted for, even when the first one fails.
void GroupConfigs::SendAll(const base::Context& ctx,
                           std::vector<entity::DriverInstanceConfig> docs, Done<void> done) {
  if (docs.empty()) return done({});
  // The first failure cancels the group: starts still waiting end at once.
  auto [group, cancel] = ctx.WithCancel();
  auto sending = std::make_shared<Sending>();
  sending->left = docs.size();
  sending->cancel = cancel;
  sending->done = std::move(done);
  // Runs once per start, on whichever thread ended it; the last one hands the outcome to the
  // reload road.
  auto ended = [this, sending](std::optional<errors::Error> failure) {
    bool cancel_now = false, last = false;
    {
      std::lock_guard lock(sending->mu);
      // If B of A, B and C fails first, its error is stored and A and C are cancelled. Their own
      // failures only lower `left`, and the last of them posts B's error.
      if (failure && !sending->first) {
        sending->first = std::move(failure);
        cancel_now = true;
      }
      last = --sending->left == 0;
    }
    // The link runs cancellation callbacks on the cancelling thread, so `ended` can be entered
    // again from here and must find the mutex free. `last` was fixed under the lock, so only the
    // call that reached zero posts the outcome.
    if (cancel_now) sending->cancel();
    if (!last) return;
    reload_road_.Post([sending] {
      if (sending->first) return sending->done(errors::Fail(*sending->first));
      sending->done({});
    });
  };
  for (const auto& doc : docs) {
    std::string text;
    try {
      text = base::WriteJSON(doc.ToJSON());
    } catch (const std::exception& e) {
      // Skipping this call would leave `left` above zero and `done` would never run.
      ended(errors::Wrap400(errors::Error::New(e.what()), errors::kCodeDriverInstanceConfig));
      continue;
    }
    // Inline delivery suits this callback because it only counts, cancels and posts. If the
    // service has left the registry since Assign, it runs within this loop. Without a deadline in
    // `ctx`, each start is bounded by the link's AnswerWait.
    link_.Call<model::StreamKind::kStart>(
        group, doc.id, StartMessage(std::move(text)),
        [ended, id = doc.id](errors::Result<Json> st) {
          if (st) return ended(std::nullopt);
          ended(StartFailure(id, st.error()));
        },
        Deliver::kInline);
  }
}

}  // namespace bll
