// Answers of the simulated platform services.
#include "state.h"

#include <chrono>
#include <thread>

#include "match.h"

namespace platformsim {
namespace {

// Seconds since the Unix epoch on the system clock; token expiry times are stored and compared in
// this unit.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Leaves `status` and `code` at their defaults (true, 200). `count` matters to the queries, which
// pass the number Select reports beside the page.
Outcome Ok(const Json& result, int64_t count = 0) {
  Outcome o;
  o.result = result.dump();
  o.count = count;
  return o;
}

// `grpc_code` stays 0, so the failure travels inside a normal reply and not as a transport error.
Outcome Failed(std::string info, std::string detail) {
  Outcome o;
  o.status = false;
  o.code = 400;
  o.info = std::move(info);
  o.detail = std::move(detail);
  return o;
}

// The element of list `list` whose "id" is `id`, or nullptr.
Json* FindByID(Json& list, const Json& id) {
  if (!list.is_array()) return nullptr;
  for (auto& r : list) {
    // The comparison is typed: the string "7" does not match the number 7. The pointer refers into
    // `list` itself, so a caller can change the element in place, but must not use it once the
    // list changes or mu_ is released.
    if (r.is_object() && r.contains("id") && r["id"] == id) return &r;
  }
  return nullptr;
}

// `data` (a JSON text or value) merged into `target`.
void Merge(Json& target, const Json& data) {
  // merge_patch treats a null member as "remove this key", merges nested objects and replaces
  // arrays whole. A patch that isn't an object would replace the entire target, hence the check.
  if (data.is_object()) target.merge_patch(data);
}

// The failure entry matching the call, or nullptr.
const Json* FailureFor(const Json& failures, const CallInfo& call) {
  if (!failures.is_array()) return nullptr;
  for (const auto& f : failures) {
    if (f.value("method", "") != call.method) continue;
    // An entry without "id" matches every call of its method, and the first match wins, so entries
    // for one id must stand before the general one.
    if (f.contains("id") && call.request.value("id", Json()) != f["id"]) continue;
    return &f;
  }
  return nullptr;
}

}  // namespace

Outcome State::Handle(const CallInfo& call) {
  Json failure;
  {
    // Held only for the lookup, so a delayed call doesn't block the others while it sleeps.
    std::lock_guard lock(mu_);
    // Looked up in place: the entry found must outlive the lookup, so no temporary copy.
    if (auto it = data_.find("failures"); it != data_.end()) {
      // Copied because the pointer leads into data_, which Replace may swap out once the lock is
      // gone.
      if (const Json* f = FailureFor(*it, call)) failure = *f;
    }
  }
  if (failure.is_object()) {
    // An entry holding only "delayMs" passes the checks below and gets the normal answer from
    // Dispatch, just later.
    if (int64_t ms = failure.value("delayMs", int64_t{0}); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    // When an entry has several kinds of failure, "grpcCode" wins over a false "status", which
    // wins over "result".
    if (failure.contains("grpcCode")) {
      Outcome o;
      o.grpc_code = failure["grpcCode"].get<int>();
      o.grpc_message = failure.value("grpcMessage", "simulated failure");
      return o;
    }
    if (failure.contains("status") && !failure["status"].get<bool>()) {
      return Failed(failure.value("info", ""), failure.value("detail", ""));
    }
    if (failure.contains("result")) {
      Outcome o;
      // Taken as raw text without dump(), so it can be something that doesn't parse as JSON.
      o.result = failure["result"].get<std::string>();
      return o;
    }
  }
  // Dispatch and its helpers rely on this lock and must not take mu_ themselves, as it isn't
  // recursive.
  std::lock_guard lock(mu_);
  return Dispatch(call);
}

bool State::Authorized(const std::string& token) {
  if (!data_.value("requireToken", false)) return true;
  if (token.empty()) return false;
  for (const auto& t : data_.value("staticTokens", Json::array())) {
    if (t == token) return true;
  }
  // contains() comes first because operator[] would insert a null entry for an unknown token. A
  // token expiring at 1000 is accepted at 999 and refused at 1000.
  return tokens_.contains(token) && tokens_[token].get<int64_t>() > Now();
}

Outcome State::Token(const CallInfo& call, const std::string& type) {
  for (const auto& key : data_.value("accessKeys", Json::array())) {
    if (key.value("ak", "") != call.request.value("ak", "") ||
        key.value("sk", "") != call.request.value("sk", "") || key.value("type", "") != type) {
      continue;
    }
    if (type == "project" && key.value("projectId", "") != call.project) {
      return Failed("项目不匹配", call.project);
    }
    // The counter keeps tokens issued within the same second distinct. Logs and jobs draw on it
    // too: after "tok-1-..." the next flow run is "job-2".
    std::string token = "tok-" + std::to_string(++next_id_) + "-" + std::to_string(Now());
    int64_t expires = Now() + key.value("ttlSeconds", int64_t{3600});
    // Kept outside data_, so issued tokens survive a Replace.
    tokens_[token] = expires;
    return Ok(Json{{"tokenType", "Bearer"}, {"expiresAt", expires}, {"accessToken", token}});
  }
  return Failed("ak或sk错误", "unknown access key");
}

Outcome State::Table(const CallInfo& call) {
  const std::string& m = call.method;
  Json& tables = data_["tables"];
  if (!tables.is_object()) tables = Json::object();
  if (m == "/core.TableSchemaService/Get") {
    std::string id = call.request.value("id", "");
    if (!tables.contains(id)) return Failed("工作表不存在", id);
    // A copy, so the added "id" appears in the answer but not in the stored schema.
    Json schema = tables[id].value("schema", Json::object());
    schema["id"] = id;
    return Ok(schema);
  }
  if (m == "/core.TableSchemaService/Query") {
    Json all = Json::array();
    for (auto& [id, t] : tables.items()) {
      Json schema = t.value("schema", Json::object());
      schema["id"] = id;
      all.push_back(schema);
    }
    int64_t count = 0;
    Json page = Select(all, call.request.value("query", Json::object()), &count);
    return Ok(page, count);
  }
  if (m == "/core.TableSchemaService/QueryDeviceByDriverAndGroup") {
    Json out = Json::array();
    for (auto& [id, t] : tables.items()) {
      Json device = t.value("schema", Json::object()).value("device", Json());
      if (!device.is_object() || device.value("driver", "") != call.request.value("driver", "") ||
          device.value("groupId", "") != call.request.value("group", "")) {
        continue;
      }
      out.push_back(
          Json{{"id", id}, {"device", device}, {"devices", t.value("records", Json::array())}});
    }
    return Ok(out);
  }
  std::string table = call.request.value("table", "");
  // Checked before the operator[] below, which would otherwise create a table for an unknown id.
  if (!tables.contains(table)) return Failed("工作表不存在", table);
  Json& records = tables[table]["records"];
  if (!records.is_array()) records = Json::array();
  if (m == "/core.TableDataService/Get") {
    Json* r = FindByID(records, call.request.value("id", ""));
    if (r == nullptr) return Failed("记录不存在", call.request.value("id", ""));
    return Ok(*r);
  }
  if (m == "/core.TableDataService/Update") {
    Json* r = FindByID(records, call.request.value("id", ""));
    if (r == nullptr) return Failed("记录不存在", call.request.value("id", ""));
    // Changes the stored record, so later reads see the update until Replace loads other data.
    Merge(*r, call.request.value("data", Json()));
    return Ok(*r);
  }
  int64_t count = 0;  // Query, QueryByTableId
  Json page = Select(records, call.request.value("query", Json::object()), &count);
  return Ok(page, count);
}

// `name` is the fixture key of the list. The method's ending picks the action: "/Query" selects a
// page, "/Update" merges and returns the record, and other endings just return the record with
// that id.
Outcome State::Collection(const CallInfo& call, const char* name) {
  Json& list = data_[name];
  if (!list.is_array()) list = Json::array();
  const std::string& m = call.method;
  if (m.ends_with("/Query")) {
    int64_t count = 0;
    Json page = Select(list, call.request.value("query", Json::object()), &count);
    return Ok(page, count);
  }
  Json* r = FindByID(list, call.request.value("id", ""));
  if (r == nullptr) return Failed("记录不存在", call.request.value("id", ""));
  if (m.ends_with("/Update")) Merge(*r, call.request.value("data", Json()));
  return Ok(*r);
}

Outcome State::Dispatch(const CallInfo& call) {
  const std::string& m = call.method;
  // Both token calls come before the authorization check, since a caller has no token yet.
  if (m == "/spm.UserService/GetToken") return Token(call, "tenant");
  if (m == "/core.AppService/GetToken") return Token(call, "project");
  if (!Authorized(call.authorization)) return Failed("token无效", "认证失败");
  if (m.starts_with("/core.TableSchemaService/") || m.starts_with("/core.TableDataService/")) {
    return Table(call);
  }
  if (m.starts_with("/core.UserService/")) return Collection(call, "users");
  if (m.starts_with("/flow.FlowService/")) return Collection(call, "flows");
  if (m.starts_with("/core.SystemVariableService/")) return Collection(call, "systemVariables");
  if (m == "/core.LogService/Create") {
    Json entry = call.request.value("data", Json());
    std::string id = "log-" + std::to_string(++next_id_);
    if (entry.is_object()) entry["id"] = id;
    // push_back turns a missing (null) "logs" into an array, so the fixture needn't define it.
    data_["logs"].push_back(entry);
    return Ok(Json{{"id", id}});
  }
  if (m == "/engine.EngineService/Run") {
    Outcome o;
    o.job = "job-" + std::to_string(++next_id_);
    return o;
  }
  Outcome o;
  o.grpc_code = 12;  // UNIMPLEMENTED
  o.grpc_message = "method " + m + " not simulated";
  return o;
}

}  // namespace platformsim
