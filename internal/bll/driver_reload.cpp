// Starts and reloads of an instance group: read the group's instances and tables, register its
// scheduled reload, divide the tables among the connected instances and send every instance its
// configuration document, all at once. Also the table-to-instance record (srvIdConfig).
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "apiclient/client.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/balance.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_auto_reload.h"
#include "internal/bll/driver_instance_base.h"
#include "logger/logger.h"
#include "service/util/json.h"

namespace bll {
namespace {

using Json = nlohmann::json;

constexpr char kLocGrpc[] = "grpc";
// Starts of one reload run on at most this many threads of its own; each start waits for its
// driver's answer, so a large group still goes out nearly at once.
constexpr size_t kMaxStartThreads = 64;

errors::Error Wrap400(errors::Error cause, int64_t code) {
  std::string text = cause.Text();
  return errors::WrapResponseWithField(std::move(cause), 400, "", code, Json::object(), text);
}

std::string ServedKey(const std::string& project_id, const std::string& table_id) {
  return project_id + "_" + table_id;
}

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

}  // namespace

errors::Status Driver::Reload(const util::Context& ctx, const std::string& loc,
                              const std::string& project_id, const std::string& group_id) {
  if (!deps_.InstanceBase || !deps_.API) {
    return errors::Fail(errors::Error::New("reload needs the instance store and platform client"));
  }
  auto instances = deps_.InstanceBase->QueryInstance(ctx, project_id, group_id);
  if (!instances) return errors::Fail(instances.error());
  Json device = GroupDevice(*instances);
  const std::string driver_type = instances->front().driverType;
  auto run = [&]() -> errors::Status {
    auto tables = query(ctx, project_id, driver_type, group_id);
    if (!tables) return errors::Fail(tables.error());
    if (auto st = autoReload(project_id, group_id, *instances, *tables); !st) {
      return errors::Fail(Wrap400(st.error(), errors::kCodeDriverAutoReloadSetup));
    }
    return reload(ctx, project_id, *instances, device, *tables);
  };
  auto st = run();
  if (!st && loc == kLocGrpc) RecordStartError(driver_type, st.error().Text());
  return st;
}

errors::Result<std::vector<entity::TableSchema>> Driver::query(const util::Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& driver_type,
                                                               const std::string& group_id) {
  if (!deps_.API) return errors::Fail(errors::Error::New("platform client not configured"));
  Json raw;
  auto got = deps_.API->QueryTableSchemaDeviceByDriverAndGroup(ctx, project_id, driver_type,
                                                               group_id, &raw);
  if (!got) return errors::Fail(Wrap400(got.error(), errors::kCodeDriverGroupSchemas));
  std::vector<entity::TableSchema> tables;
  if (!raw.is_null() && !raw.is_array()) {
    return errors::Fail(
        Wrap400(errors::Error::Newf("cannot decode {} into the table list", raw.type_name()),
                errors::kCodeDriverGroupSchemas));
  }
  for (const auto& entry : raw.is_array() ? raw : Json::array()) {
    auto table = entity::TableSchema::FromJSON(entry);
    if (!table) return errors::Fail(Wrap400(table.error(), errors::kCodeDriverGroupSchemas));
    if (table->devices) {
      std::erase_if(*table->devices, [](const auto& r) { return r.disable || r.off; });
    }
    tables.push_back(std::move(*table));
  }
  return tables;
}

errors::Status Driver::reload(const util::Context& ctx, const std::string& project_id,
                              const std::vector<entity::DriverInstanceSchema>& instances,
                              const nlohmann::json& device,
                              const std::vector<entity::TableSchema>& tables) {
  auto connected = service_.ServiceMap();
  bool any = std::any_of(instances.begin(), instances.end(),
                         [&](const auto& i) { return connected.contains(i.id); });
  if (!any) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverNoUsableInstance,
                                               errors::kMsgDriverNoUsableInstance));
  }
  return SendAll(ctx, Assign(project_id, instances, device, tables, connected));
}

std::vector<entity::DriverInstanceConfig> Driver::Assign(
    const std::string& project_id, const std::vector<entity::DriverInstanceSchema>& instances,
    const nlohmann::json& device, const std::vector<entity::TableSchema>& tables,
    const model::DriverService::ServiceMapType& connected) {
  std::vector<const entity::DriverInstanceSchema*> enabled, disabled;
  for (const auto& i : instances) {
    if (connected.contains(i.id)) (i.disable ? disabled : enabled).push_back(&i);
  }
  std::vector<entity::DriverInstanceConfig> docs;
  // The rule of the group is read from the first instance of the whole list.
  const std::string& rule = instances.front().distributed;
  if (rule == "all") {
    for (const auto* i : enabled) {
      docs.push_back(Document(*i, device, tables));
      RecordServed(project_id, tables, 0, tables.size(), i->id);
    }
  } else if (rule != "customized") {
    auto ranges = LoadBalance(tables.size(), enabled.size());
    for (size_t n = 0; n < enabled.size(); ++n) {
      const auto [begin, end] = ranges[n];
      docs.push_back(Document(*enabled[n], device, {tables.begin() + begin, tables.begin() + end}));
      RecordServed(project_id, tables, begin, end, enabled[n]->id);
    }
  }
  // Disabled instances that are connected serve nothing, whatever the rule.
  for (const auto* i : disabled) docs.push_back(Document(*i, device, {}));
  return docs;
}

void Driver::RecordServed(const std::string& project_id,
                          const std::vector<entity::TableSchema>& tables, size_t begin, size_t end,
                          const std::string& service_id) {
  std::unique_lock lock(srv_id_mu_);
  for (size_t t = begin; t < end; ++t)
    srv_id_config_[ServedKey(project_id, tables[t].id)] = service_id;
}

std::optional<std::string> Driver::ServiceOfTable(const std::string& project_id,
                                                  const std::string& table_id) const {
  std::shared_lock lock(srv_id_mu_);
  auto it = srv_id_config_.find(ServedKey(project_id, table_id));
  if (it == srv_id_config_.end()) return std::nullopt;
  return it->second;
}

errors::Status Driver::SendAll(const util::Context& ctx,
                               const std::vector<entity::DriverInstanceConfig>& docs) {
  if (docs.empty()) return {};
  // The first failure cancels the group: starts still waiting end at once.
  auto [group, cancel] = ctx.WithCancel();
  std::mutex mu;  // guards first
  std::optional<errors::Error> first;
  std::atomic<size_t> next{0};
  auto work = [&, group = group, cancel = cancel] {
    for (size_t i; (i = next.fetch_add(1)) < docs.size();) {
      auto st = StartOne(group, docs[i]);
      if (st) continue;
      std::lock_guard guard(mu);
      if (!first) {
        first = st.error();
        cancel();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    size_t extra = std::min(docs.size(), kMaxStartThreads) - 1;
    try {
      for (size_t t = 0; t < extra; ++t) threads.emplace_back(work);
    } catch (const std::exception& e) {
      // Fewer threads: the ones running, and this one, take the rest.
      logger::Warnf("reload start threads: {}", e.what());
    }
    work();
  }  // joined here
  if (first) return errors::Fail(*first);
  return {};
}

errors::Status Driver::StartOne(const util::Context& ctx, const entity::DriverInstanceConfig& doc) {
  std::string text;
  try {
    text = util::WriteJSON(doc.ToJSON());
  } catch (const std::exception& e) {
    return errors::Fail(Wrap400(errors::Error::New(e.what()), errors::kCodeDriverInstanceConfig));
  }
  auto st = GrpcStart(ctx, doc.id, std::move(text));
  if (st) return {};
  std::string message = fmt::format("执行实例 {} 重载错误,{}", doc.id, st.error().Text());
  return errors::Fail(errors::WrapResponseWithField(errors::Error::New(message), 400, "",
                                                    errors::kCodeDriverInstanceReload,
                                                    Json{{"id", doc.id}}, message));
}

void Driver::RecordStartError(const std::string& driver_type, const std::string& text) {
  for (const auto& [id, service] : service_.ServiceMap()) {
    if (service->Meta().DriverId != driver_type) continue;
    driver::Error err;
    err.set_code(driver::Error::Start);
    err.set_message(text);
    error_.Set(id, std::move(err));
  }
}

}  // namespace bll
