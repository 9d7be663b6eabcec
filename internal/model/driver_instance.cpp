// DriverInstance store: checks, record operations and the list query with its user join.
#include "internal/model/driver_instance.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/model/entity/convert.h"
#include "service/util/ids.h"

namespace model {
namespace {

constexpr std::string_view kInstanceTable = "driver_instance";
constexpr std::string_view kUserKey = "user";
constexpr std::string_view kUserPrefix = "user.";

// An empty text counts as blank too, since the search finds nothing in it. Only the test ignores
// white space: " a" passes and is stored with its blank.
bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Wraps `cause` under `code` with status 400, keeping the cause's text.
errors::Error Wrap(errors::Error cause, int64_t code, std::string field = "") {
  // The empty last argument sets no message of its own, so the cause's text is what remains to be
  // read. An empty `field` ties the error to no input field.
  return errors::WrapResponseWithField(std::move(cause), 400, std::move(field), code, nullptr, "");
}

// Takes the "user" and "user.<field>" keys out of the projection: `userId` is selected instead
// and the user projection collects `id`, `name` and the named fields. True when users are wanted.
bool TakeUserKeys(store::Value::Object* project, store::Value::Object* user_project) {
  bool wanted = false;
  for (auto it = project->begin(); it != project->end();) {
    const std::string& key = it->first;
    // The prefix includes the dot, so a caller's own "userId" key is an ordinary column and stays
    // in the projection.
    if (key != kUserKey && !key.starts_with(kUserPrefix)) {
      ++it;
      continue;
    }
    wanted = true;
    (*user_project)["id"] = store::Value(1);
    (*user_project)["name"] = store::Value(1);
    // A bare "user", or "user." with nothing after the dot, names no field and asks for `id` and
    // `name` alone.
    if (key.size() > kUserPrefix.size()) {
      (*user_project)[key.substr(kUserPrefix.size())] = it->second;
    }
    // `key` refers into the erased entry, so it must not be used after this. The iterator that
    // `erase` returns carries the loop on.
    it = project->erase(it);
  }
  // Added after the loop, so the map does not grow while it is walked. It overrides whatever value
  // the caller gave `userId`, because the join starts from each record's user id.
  if (wanted) (*project)["userId"] = store::Value(1);
  return wanted;
}

// The `id` of an instance's user object, or "" when it has none.
std::string UserID(const entity::DriverInstanceSchema& s) {
  // The type checks come before the read because nlohmann's `get` throws when the value is not a
  // string.
  if (!s.user.is_object()) return "";
  auto it = s.user.find("id");
  return it != s.user.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

DriverInstance::DriverInstance(std::shared_ptr<store::DB> db,
                               std::shared_ptr<redisdb::RedisDB> redis,
                               std::shared_ptr<apiclient::Client> client)
    : db_(std::move(db)), redis_(std::move(redis)), client_(std::move(client)) {}

errors::Status DriverInstance::CheckID(const base::Context& ctx, const std::string& project,
                                       const std::string& id) {
  // A blank id is refused before the store is asked. The three failures carry separate codes:
  // blank, count failed, and id taken. All three name the field "id".
  if (Blank(id)) {
    return errors::Fail(
        entity::NewFieldError(errors::kCodeInstanceIdEmpty, "id", errors::kMsgInstanceIdEmpty));
  }
  store::QueryOption q;
  q.filter["id"] = id;
  auto n = db_->Count<entity::DriverInstance>(ctx, project, kInstanceTable, q);
  if (!n) return errors::Fail(Wrap(n.error(), errors::kCodeInstanceIdCheck, "id"));
  if (*n > 0) {
    return errors::Fail(
        entity::NewFieldError(errors::kCodeInstanceIdTaken, "id", errors::kMsgInstanceIdTaken));
  }
  return {};
}

errors::Status DriverInstance::CheckName(const base::Context& ctx, const std::string& project,
                                         const std::string& id, const std::string& name) {
  if (Blank(name)) {
    return errors::Fail(entity::NewFieldError(errors::kCodeInstanceNameEmpty, "name",
                                              errors::kMsgInstanceNameEmpty));
  }
  store::QueryOption q;
  q.filter["name"] = name;
  // The record's own row is left out of the count, so an instance saved again under its present
  // name does not clash with itself.
  q.filter["id"] = store::Value::Object{{"$not", store::Value(id)}};
  auto n = db_->Count<entity::DriverInstance>(ctx, project, kInstanceTable, q);
  if (!n) return errors::Fail(Wrap(n.error(), errors::kCodeInstanceNameCheck, "name"));
  if (*n > 0) {
    return errors::Fail(entity::NewFieldError(errors::kCodeInstanceNameTaken, "name",
                                              errors::kMsgInstanceNameTaken));
  }
  return {};
}

// Neither CheckID nor CheckName runs here, so a caller that wants those errors calls them first. A
// generated id is written into the caller's record, and stays there even if the save fails.
errors::Status DriverInstance::Create(const base::Context& ctx, const std::string& project,
                                      entity::DriverInstance* record) {
  if (record == nullptr) {
    return errors::Fail(errors::New400Response(errors::kCodeInstanceEmpty, errors::kMsgDataEmpty));
  }
  if (record->id.empty()) record->id = util::NewObjectID();
  auto saved = db_->Save(ctx, project, kInstanceTable, *record);
  if (!saved) return errors::Fail(saved.error());
  return {};
}

errors::Result<int64_t> DriverInstance::Update(const base::Context& ctx, const std::string& project,
                                               const std::string& id,
                                               entity::DriverInstance record) {
  // The `id` argument wins over an id inside the record. The record is a copy, so the caller's
  // object keeps its own.
  record.id = id;
  return db_->UpdateByID(ctx, project, kInstanceTable, id, record);
}

errors::Result<int64_t> DriverInstance::Replace(const base::Context& ctx,
                                                const std::string& project, const std::string& id,
                                                entity::DriverInstance record) {
  record.id = id;
  return db_->ReplaceByID(ctx, project, kInstanceTable, id, record);
}

errors::Status DriverInstance::Delete(const base::Context& ctx, const std::string& project,
                                      const std::string& id) {
  return db_->DeleteByID(ctx, project, kInstanceTable, id);
}

errors::Result<entity::DriverInstance> DriverInstance::Get(const base::Context& ctx,
                                                           const std::string& project,
                                                           const std::string& id) {
  // An id with no row is not an error: the record comes back empty, and callers tell by its empty
  // id.
  entity::DriverInstance record;
  if (auto st = db_->FindByID(ctx, project, kInstanceTable, id, &record); !st) {
    return errors::Fail(st.error());
  }
  return record;
}

errors::Result<DriverInstanceList> DriverInstance::Query(const base::Context& ctx,
                                                         const std::string& project,
                                                         store::QueryOption q) {
  store::Value::Object user_project;
  // This must run before the store query, because the user keys are not columns of the instance
  // table. They are answered by JoinUsers afterwards.
  bool users_wanted = TakeUserKeys(&q.project, &user_project);
  // Set whatever the caller asked for, so an empty projection becomes `id` and `name`.
  q.project["id"] = store::Value(1);
  q.project["name"] = store::Value(1);

  std::vector<entity::DriverInstance> records;
  auto count = db_->FindFilter(ctx, project, kInstanceTable, &records, q);
  if (!count) return errors::Fail(Wrap(count.error(), errors::kCodeInstanceQuery));

  DriverInstanceList out;
  out.count = *count;
  out.items.reserve(records.size());
  for (const auto& r : records) {
    entity::DriverInstanceSchema s;
    // One record that does not convert fails the whole query; no partial list is returned.
    if (auto st = s.FromEntity(r); !st) return errors::Fail(st.error());
    out.items.push_back(std::move(s));
  }
  if (users_wanted) {
    if (auto st = JoinUsers(ctx, project, user_project, &out.items); !st) {
      return errors::Fail(st.error());
    }
  }
  return out;
}

// Works in three steps: collect the user ids of the items, fetch those users in one call, then
// replace each item's `user` by the fetched object. A failed call fails the query instead of
// returning items without users.
errors::Status DriverInstance::JoinUsers(const base::Context& ctx, const std::string& project,
                                         const store::Value::Object& user_project,
                                         std::vector<entity::DriverInstanceSchema>* items) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& s : *items) {
    if (std::string id = UserID(s); !id.empty()) ids.push_back(std::move(id));
  }
  nlohmann::json users = nlohmann::json::array();
  // With no ids the remote call is skipped, but the last loop still runs and sets every `user` to
  // null.
  if (!ids.empty()) {
    // For two items of users "a" and "b" the filter reads {"id":{"$in":["a","b"]}}. Items sharing
    // a user repeat its id in the list.
    nlohmann::json query = {{"filter", {{"id", {{"$in", ids}}}}},
                            {"project", store::Value(user_project).ToJSON()}};
    auto n = client_->QueryUser(ctx, project, query, &users);
    if (!n) return errors::Fail(Wrap(n.error(), errors::kCodeInstanceUsers));
  }
  // The map points into `users`, which must stay unchanged until the last loop has copied from it.
  std::unordered_map<std::string, const nlohmann::json*> by_id;
  if (users.is_array()) {
    for (const auto& u : users) {
      auto it = u.is_object() ? u.find("id") : u.end();
      // Entries without a usable id are skipped. As no empty id gets in, an item without a user
      // finds nothing below. If an id comes twice, `emplace` keeps the first.
      if (it == u.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      by_id.emplace(it->get<std::string>(), &u);
    }
  }
  for (auto& s : *items) {
    auto found = by_id.find(UserID(s));
    // The user is copied, not moved, since several items may share it. An item whose user was not
    // returned ends with null, losing even the id it held.
    s.user = found != by_id.end() ? *found->second : nlohmann::json();
  }
  return {};
}

}  // namespace model
