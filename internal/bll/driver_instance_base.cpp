// DriverInstanceBase: validation, user and running-state enrichment, service removal and the
// group queries over the driver-instance store.
#include "internal/bll/driver_instance_base.h"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "apiclient/client.h"
#include "base/json.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/model/entity/convert.h"
#include "internal/model/entity/documents.h"
#include "logger/logger.h"
#include "service/util/ids.h"

namespace bll {
namespace {

using Kind = apiclient::BackendFailure::Kind;


// The backend codes of one caller: signing, undecodable error answer, error answer.
struct BackendCodes {
  int64_t sign;
  int64_t decode;
  int64_t answer;
};

// Turns a failed backend call into the error its caller reports. The kind picks which of the three
// codes is used, so FillStates and RemoveService share this mapping while each keeps its own
// codes. A transport failure has no code and leaves the switch to return the original error as it
// is.
errors::Error BackendError(const apiclient::BackendFailure& f, BackendCodes codes) {
  switch (f.kind) {
    case Kind::kSign:
      return errors::Wrap400(f.err, codes.sign, nullptr);
    case Kind::kDecode:
      return errors::Wrap400(f.err, codes.decode, nullptr);
    case Kind::kAnswer:
      // Built from the backend's message rather than wrapped around f.err as in the two cases
      // above.
      return errors::New400Response(codes.answer, f.message);
    case Kind::kTransport:
      break;
  }
  return f.err;
}

// The service list with field names, as the log shows it.
std::string Describe(const entity::ServiceInfo& info) {
  // With runEnv "docker" and services a (running) and b (exited) the result is "{RunEnv:docker
  // Services:[{Name:a State:running} {Name:b State:exited}]}". A missing list prints as "[]", the
  // same as an empty one.
  std::string services;
  if (info.services) {
    for (const auto& s : *info.services) {
      if (!services.empty()) services += ' ';
      services += fmt::format("{{Name:{} State:{}}}", s.name, s.state);
    }
  }
  return fmt::format("{{RunEnv:{} Services:[{}]}}", info.runEnv, services);
}

// Checks driver type, run mode and distribution in that order and returns the first failure as a
// field error. Create calls it before asking the store anything, so a malformed form costs no
// store access.
errors::Status CheckForm(const entity::DriverInstanceSchema& f) {
  if (f.driverType.empty()) {
    return errors::Fail(entity::NewFieldError(errors::kCodeInstanceDriverTypeEmpty, "driverType",
                                              errors::kMsgInstanceDriverTypeEmpty));
  }
  if (f.runMode != "one" && f.runMode != "cluster" && f.runMode != "node") {
    return errors::Fail(entity::NewFieldError(errors::kCodeInstanceRunMode, "runMode",
                                              errors::kMsgInstanceRunMode));
  }
  // A node takes its distribution from its cluster; only the column's presence is required.
  if (f.runMode != "node" && f.distributed != "all" && f.distributed != "average" &&
      f.distributed != "customized") {
    // Run mode "one" with an empty `distributed` ends here, while "node" passes with whatever
    // value it carries.
    return errors::Fail(entity::NewFieldError(errors::kCodeInstanceDistributed, "distributed",
                                              errors::kMsgInstanceDistributed));
  }
  return {};
}

// A group query: filter on `groupId` plus `extra`, projection `fields`.
store::QueryOption GroupQuery(const std::string& group_id, store::Value::Object extra,
                              std::initializer_list<const char*> fields) {
  store::QueryOption q;
  q.filter = std::move(extra);
  // Set after `extra` is moved in, so the group given as argument wins over a `groupId` that
  // `extra` might hold.
  q.filter["groupId"] = group_id;
  // The value 1 asks for a field, the same convention Query tests for "state".
  for (const char* f : fields) q.project[f] = store::Value(1);
  return q;
}

}  // namespace

// Builds the name under which FillStates looks up an instance in the backend's service list, so it
// must match that naming exactly. For project "p1", id "7" and driver type "modbus" it gives
// "p1-7-modbus" on docker or k3s and "7-modbus" on windows; elsewhere the instance's own name is
// used. The id, driver type or name used must therefore have been read into `instance`.
std::string ServiceName(std::string_view run_env, const std::string& project,
                        const entity::DriverInstanceSchema& instance) {
  if (run_env == "docker" || run_env == "k3s") {
    return project + "-" + instance.id + "-" + instance.driverType;
  }
  if (run_env == "windows") return instance.id + "-" + instance.driverType;
  return instance.name;
}

DriverInstanceBase::DriverInstanceBase(std::shared_ptr<model::DriverInstance> store,
                                       std::shared_ptr<apiclient::Client> client,
                                       DriverInstanceSettings settings)
    : store_(std::move(store)), client_(std::move(client)), settings_(std::move(settings)) {}

// Fills in missing ids, validates, asks the store whether id and name may be used, then stores the
// record. The form is changed in place, so generated ids stay in it even when a later step fails.
errors::Status DriverInstanceBase::Create(const base::Context& ctx, const std::string& project,
                                          const std::string& user_id,
                                          entity::DriverInstanceSchema* form) {
  if (form == nullptr) {
    return errors::Fail(errors::New400Response(errors::kCodeInstanceEmpty, errors::kMsgDataEmpty));
  }
  if (form->id.empty()) form->id = util::NewObjectID();
  // An instance that names no group starts one of its own under a fresh id.
  if (form->groupId.empty()) form->groupId = util::NewObjectID();
  if (auto st = CheckForm(*form); !st) return st;
  if (auto st = store_->CheckID(ctx, project, form->id); !st) return st;
  // The instance's own id goes along with the name, so it has to be settled before this call.
  if (auto st = store_->CheckName(ctx, project, form->id, form->name); !st) return st;
  // The creator is the caller, never a user named in the body.
  form->user = user_id.empty() ? nlohmann::json() : nlohmann::json{{"id", user_id}};
  // Converted only now, so that the record carries the generated ids and the creator set above.
  auto record = form->ToEntity();
  if (!record) return errors::Fail(record.error());
  return store_->Create(ctx, project, &*record);
}

errors::Status DriverInstanceBase::Update(const base::Context& ctx, const std::string& project,
                                          const std::string& id,
                                          entity::DriverInstanceSchema form) {
  // The id argument replaces one sent in the body, so the form cannot point the write at another
  // record.
  form.id = id;
  // An empty name skips the name check, which lets a form that leaves the name out through.
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return st;
  }
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  auto n = store_->Update(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

// Takes the same steps as Update, with the id forced and a given name checked under it, but hands
// the record to the store's Replace.
errors::Status DriverInstanceBase::Replace(const base::Context& ctx, const std::string& project,
                                           const std::string& id,
                                           entity::DriverInstanceSchema form) {
  form.id = id;
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return st;
  }
  auto record = form.ToEntity();
  if (!record) return errors::Fail(record.error());
  auto n = store_->Replace(ctx, project, id, std::move(*record));
  if (!n) return errors::Fail(n.error());
  return {};
}

errors::Result<entity::DriverInstanceSchema> DriverInstanceBase::Get(const base::Context& ctx,
                                                                     const std::string& project,
                                                                     const std::string& id) {
  auto record = store_->Get(ctx, project, id);
  if (!record) return errors::Fail(record.error());
  entity::DriverInstanceSchema form;
  if (auto st = form.FromEntity(*record); !st) return errors::Fail(st.error());
  // Without a stored user id no platform call is made, and form.user stays as FromEntity left it.
  if (record->userId && !record->userId->empty()) {
    nlohmann::json user;
    auto got = client_->GetUser(ctx, project, *record->userId, &user);
    // A failed user lookup fails the whole read, even though the record itself was found.
    if (!got) return errors::Fail(errors::Wrap400(got.error(), errors::kCodeInstanceUsers, nullptr));
    form.user = std::move(user);
  }
  return form;
}

// Answers "state" from the backend instead of the store. A projection of id, name and state
// reaches the store as id, name and driverType; FillStates then sets each state, and driverType is
// emptied again before the page is returned.
errors::Result<Page<entity::DriverInstanceSchema>> DriverInstanceBase::Query(
    const base::Context& ctx, const std::string& project, store::QueryOption q) {
  std::optional<store::Value> state;
  if (auto it = q.project.find("state"); it != q.project.end()) {
    // Copied before the erase, which invalidates the iterator.
    state = it->second;
    q.project.erase(it);
  }
  // Only a numeric 1 triggers the backend call; with 0, for example, the field is just dropped
  // from the projection.
  const bool states = state && state->IsNumber() && state->AsDouble() == 1;
  // The service name of a "docker" or "k3s" run needs the driver type: read it for the lookup
  // even when the caller did not ask for it, and answer it only when asked.
  const bool type_read_for_states = states && !q.project.contains("driverType");
  if (type_read_for_states) q.project["driverType"] = store::Value(1);
  auto list = store_->Query(ctx, project, std::move(q));
  if (!list) return errors::Fail(list.error());
  if (states) {
    if (auto st = FillStates(ctx, project, &list->items); !st) return errors::Fail(st.error());
  }
  if (type_read_for_states) {
    // Has to follow FillStates, which builds the service names from driverType.
    for (auto& item : list->items) item.driverType.clear();
  }
  return Page<entity::DriverInstanceSchema>{list->count, std::move(list->items)};
}

// Makes one backend call for the whole page and matches the services to the items by name. An
// error in the call or in decoding its answer is returned, and Query then fails as a whole.
errors::Status DriverInstanceBase::FillStates(const base::Context& ctx, const std::string& project,
                                              std::vector<entity::DriverInstanceSchema>* items) {
  auto answer = apiclient::SendBackend(settings_.Backend, "GET", "/api/backend/service");
  if (!answer) {
    return errors::Fail(BackendError(
        answer.error(), {errors::kCodeInstanceQuerySign, errors::kCodeInstanceQueryErrorDecode,
                         errors::kCodeInstanceQueryBackendError}));
  }
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return errors::Fail(doc.error());
  auto info = entity::ServiceInfo::FromJSON(*doc);
  if (!info) return errors::Fail(info.error());
  auto log = logger::WithContext(ctx);
  log.Infof("容器状态列表:{}", Describe(*info));

  std::unordered_map<std::string, std::string> states;
  if (info->services) {
    // emplace keeps the first entry, so when two services share a name the earlier state counts.
    for (const auto& s : *info->services) states.emplace(s.name, s.state);
  }
  for (auto& item : *items) {
    std::string name = ServiceName(info->runEnv, project, item);
    log.Infof("driverInstanceSchemas:{} name:{}", base::WriteJSON(item.ToJSON()), name);
    auto found = states.find(name);
    // An instance with no matching service gets "none", as does every item when the backend sends
    // no list.
    item.state = found != states.end() ? found->second : "none";
  }
  return {};
}

// Reads the record first because its id and driver type make up the service name and can no longer
// be read once the record is deleted.
errors::Status DriverInstanceBase::Delete(const base::Context& ctx, const std::string& project,
                                          const std::string& id) {
  auto record = store_->Get(ctx, project, id);
  if (!record) return errors::Fail(record.error());
  // An empty id in the record marks an instance that does not exist; stopping here keeps the store
  // and the backend untouched.
  if (record->id.empty()) return errors::Fail(errors::ErrNotFound());
  // A store failure returns before the backend is called, so the service of an instance still on
  // record is left alone.
  if (auto st = store_->Delete(ctx, project, id); !st) return st;
  // The backend names the service after project, instance and driver type whatever it runs on.
  return RemoveService(project + "-" + record->id + "-" + record->driverType);
}

errors::Status DriverInstanceBase::RemoveService(const std::string& name) {
  // The name becomes a single path segment; escaping keeps a character such as "/" in it from
  // changing the route.
  auto answer = apiclient::SendBackend(settings_.Backend, "DELETE",
                                       "/api/backend/driver/" + apiclient::EscapePathSegment(name));
  if (!answer) {
    return errors::Fail(BackendError(
        answer.error(), {errors::kCodeInstanceDeleteSign, errors::kCodeInstanceDeleteErrorDecode,
                         errors::kCodeInstanceDeleteBackendError}));
  }
  return {};
}

// Goes to the store directly rather than through Query, since none of the listed fields needs the
// backend. A group without instances is an error here, so on success the list has at least one
// item.
errors::Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryInstance(
    const base::Context& ctx, const std::string& project, const std::string& group_id) {
  auto q = GroupQuery(group_id, {},
                      {"id", "name", "device", "runMode", "driverType", "groupId", "distributed",
                       "disable", "autoReload"});
  auto list = store_->Query(ctx, project, std::move(q));
  if (!list) return errors::Fail(list.error());
  if (list->items.empty()) {
    return errors::Fail(
        errors::New400Response(errors::kCodeInstanceNotFound, errors::kMsgInstanceNotFound));
  }
  // The items are a member of `list`, not a local variable, so without the explicit move the
  // vector would be copied.
  return std::move(list->items);
}

// Leaves out the group's "node" instances; of the run modes CheckForm admits, "one" and "cluster"
// remain. An empty outcome is an error, as in QueryInstance.
errors::Result<std::vector<entity::DriverInstanceSchema>>
DriverInstanceBase::QueryOneOrClusterInstance(const base::Context& ctx, const std::string& project,
                                              const std::string& group_id) {
  auto q = GroupQuery(
      group_id, {{"runMode", store::Value::Object{{"$ne", store::Value("node")}}}},
      {"id", "name", "device", "driverType", "groupId", "distributed", "disable", "autoReload"});
  // "state" is not among the fields, so this Query makes no backend call.
  auto page = Query(ctx, project, std::move(q));
  if (!page) return errors::Fail(page.error());
  if (page->items.empty()) {
    return errors::Fail(
        errors::New400Response(errors::kCodeInstanceNotFound, errors::kMsgInstanceNotFound));
  }
  return std::move(page->items);
}

// Returns the ids of the group's instances whose `disable` is true. Unlike the two group queries
// above, finding none is a success with an empty list.
errors::Result<std::vector<std::string>> DriverInstanceBase::QueryDisabledInstance(
    const base::Context& /*ctx*/, const std::string& project, const std::string& group_id) {
  // Starts from a background context, so cancelling the caller's request does not stop the query;
  // DetachedQueryTimeout bounds it instead.
  auto detached = base::Context::Background().WithTimeout(settings_.DetachedQueryTimeout);
  auto q = GroupQuery(group_id, {{"disable", store::Value(true)}},
                      {"id", "name", "device", "groupId", "distributed", "autoReload"});
  auto page = Query(detached, project, std::move(q));
  if (!page) return errors::Fail(page.error());
  std::vector<std::string> ids;
  ids.reserve(page->items.size());
  for (const auto& item : page->items) ids.push_back(item.id);
  return ids;
}

}  // namespace bll
