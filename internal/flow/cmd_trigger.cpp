// The command trigger: flows of type "指令事件" started when a command reaches a status.
#include <fmt/format.h>

#include "internal/flow/columns.h"
#include "internal/flow/filter_time.h"
#include "internal/flow/flow.h"
#include "internal/flow/json_access.h"
#include "internal/flow/liveness.h"
#include "internal/flow/reads.h"
#include "logger/logger.h"

namespace flow {
namespace {

// The parts of a command message that flows are matched against. The record id stays Json so that
// a numeric id 7 does not match the text "7"; the other members are compared as text.
struct CmdMessage {
  Json table_data_id;  // the record id as sent (compared by type and value)
  std::string table_id;
  std::string command_name;
  std::string cmd_status;
};

// Checks the members in a fixed order, and the first one that fails decides the error text. The
// record id only has to be present, whatever its JSON type, while the table id, command name and
// status must be readable by Text.
errors::Result<CmdMessage> Validate(const Json& msg) {
  CmdMessage m;
  if (!msg.is_object() || !msg.contains("tableDataId")) {
    return errors::Fail(errors::Error::New("数据消息中tableDataId字段不存在或类型错误"));
  }
  m.table_data_id = msg["tableDataId"];
  auto table = Text(msg, "tableId");
  if (!table) return errors::Fail(errors::Error::New("数据消息中tableId字段不存在或类型错误"));
  m.table_id = *table;
  const Json* command = Object(msg, "command");
  if (command == nullptr)
    return errors::Fail(errors::Error::New("数据消息中command字段不存在或类型错误"));
  auto name = Text(*command, "name");
  if (!name)
    return errors::Fail(errors::Error::New("数据消息中command对象中name字段不存在或类型错误"));
  m.command_name = *name;
  auto status = Text(msg, "cmdStatus");
  if (!status) return errors::Fail(errors::Error::New("数据消息中cmdStatus字段不存在或类型错误"));
  m.cmd_status = *status;
  return m;
}

// The department ids of a record: the list under a key whose column relates to "dept".
std::vector<std::string> DepartmentIDs(const Json& record, const ColumnMap& columns) {
  if (!record.is_object()) return {};
  // ColumnMap is a std::map, so columns are visited in key order. With department columns "a" and
  // "b" and a record that holds only "b", "a" is passed over and the ids come from "b".
  for (const auto& [key, column] : columns) {
    if (column.relateTo != "dept" && column.relateField != "dept") continue;
    auto it = record.find(key);
    if (it == record.end()) continue;
    std::vector<std::string> ids;
    if (it->is_array()) {
      for (const auto& v : *it) ids.push_back(AsText(v));
    }
    // The first department column found in the record settles the result, even when its value is
    // no list and the ids stay empty; later department columns are not merged in.
    return ids;
  }
  return {};
}

// Whether the record is among the flow's records; an error ends the trigger.
errors::Result<bool> SelectsRecord(const base::Context& ctx,
                                   apiclient::DataAquisitionClient& cache_cli,
                                   const std::string& project, const Json& flow,
                                   const Json& settings, const CmdMessage& m,
                                   const ColumnMap& columns) {
  std::string select = TextOr(settings, "selectType");
  if (select == "范围定义") {
    const Json* query = Object(settings, "query");
    if (query == nullptr) return false;
    Json filter = *query;  // the cached flow stays as it is
    // The rewrite must come before `doc` is built, because `doc` takes a copy of the filter and
    // would otherwise carry the relative texts to the platform.
    FormatTableDataFilterInMap(filter, columns, TextOr(flow, "id"), util::Now());
    // The dereference relies on TriggerExecCmdFlow having skipped flows whose settings hold no
    // "table" object; another caller would have to check the same first.
    std::string table = TextOr(*Object(settings, "table"), "id");
    Json records = Json::array();
    Json doc = {{"filter", filter}};
    if (auto st = cache_cli.QueryData(ctx, project, table, doc, &records); !st) {
      return errors::Fail(st.error());
    }
    if (!records.is_array()) return false;
    for (const auto& r : records) {
      // Ids are compared as JSON values, so both type and value must agree; entries that are no
      // object or carry no "id" are passed over.
      if (r.is_object() && r.contains("id") && r["id"] == m.table_data_id) return true;
    }
    return false;
  }
  if (select == "记录选择") {
    const Json* chosen = List(settings, "selectRecord");
    if (chosen == nullptr) return false;
    // An empty list is an error that ends the whole trigger, while a missing list one line above
    // merely leaves this flow unselected.
    if (chosen->empty()) return errors::Fail(errors::Error::New("记录选择长度为0"));
    for (const auto& r : *chosen) {
      if (r.is_object() && r.contains("id") && r["id"] == m.table_data_id) return true;
    }
    return false;
  }
  // Any other selectType selects no record, so the caller skips the flow without an error.
  return false;
}

// Builds the variables a started flow receives. Departments are keyed by id, so a repeated id
// collapses into one entry: ids "d1", "d1", "d2" give an object with the two keys "d1" and "d2",
// and no ids give an empty object rather than null.
Json StartVariables(const CmdMessage& m, const std::vector<std::string>& departments) {
  Json depts = Json::object();
  for (const auto& id : departments) depts[id] = {{"id", id}, {"_tableName", "dept"}};
  return Json{{"time", util::FormatDateTime(util::Now())},
              {"#$table", {{"id", m.table_id}, {"_tableName", "table"}}},
              {"#$department", depts},
              {"#$tableData", {{"id", m.table_data_id}, {"_tableName", m.table_id}}},
              {"cmdName", m.command_name}};
}

// Whether one of the flow's commands has the command's name.
bool NamesCommand(const Json& settings, const std::string& name) {
  const Json* commands = List(settings, "command");
  if (commands == nullptr) return false;
  for (const auto& c : *commands) {
    // Text yields an optional, so a command without a readable name never equals `name`, not even
    // an empty one.
    if (Text(c, "name") == name) return true;
  }
  return false;
}

}  // namespace

// Validates the message, loads the flows, the record and the table schema once, then tests the
// flows in turn. A failure while loading or selecting records returns at once, and flows started
// earlier in the loop stay started; a failed start is only logged.
errors::Status TriggerExecCmdFlow(const base::Context& ctx, redisdb::RedisDB& redis,
                                  apiclient::DataAquisitionClient& cache_cli,
                                  apiclient::Client& client, const std::string& project,
                                  const nlohmann::json& msg) {
  auto log = logger::WithContext(ctx);
  auto m = Validate(msg);
  if (!m) return errors::Fail(m.error());
  auto flows = FlowsByType(ctx, cache_cli, project, kTypeCommand);
  if (!flows) {
    return errors::Fail(
        errors::Error::New("获取执行指令流程失败: 按类型查询流程错误," + flows.error().Text()));
  }
  // The text form serves the record lookup and the messages; matching in SelectsRecord keeps using
  // the Json id.
  std::string record_id = AsText(m->table_data_id);
  auto record = ReadRecord(ctx, redis, client, project, m->table_id, record_id);
  if (!record) {
    return errors::Fail(errors::Error::New(fmt::format(
        "获取当前模型({})的资产({})失败:{}", m->table_id, record_id, record.error().Text())));
  }
  auto schema = ReadSchema(ctx, redis, client, project, m->table_id);
  // A schema failure is carried over into `columns`, so that a failed read and a failed parse
  // share the one log and return path below.
  auto columns = schema ? BuildColumnMap(*schema) : errors::Result<ColumnMap>(
                                                        errors::Fail(schema.error()));
  if (!columns) {
    log.Errorf("工作表({})中解析工作表字段失败:{}", m->table_id, columns.error().Text());
    return errors::Fail(errors::Error::New(
        fmt::format("工作表({})中解析工作表字段失败:{}", m->table_id, columns.error().Text())));
  }
  auto departments = DepartmentIDs(*record, *columns);

  for (const auto& flow : *flows) {
    if (!IsLive(ctx, cache_cli, project, flow, TriggerKind::kCommand, util::Now())) {
      continue;
    }
    const Json* settings = Object(flow, "settings");
    if (settings == nullptr) continue;
    const Json* table = Object(*settings, "table");
    // This test has to precede SelectsRecord, which dereferences the "table" object unchecked; it
    // also spares a platform query for flows of other tables.
    if (table == nullptr || Text(*table, "id") != m->table_id) continue;
    auto selected = SelectsRecord(ctx, cache_cli, project, flow, *settings, *m, *columns);
    if (!selected) return errors::Fail(selected.error());
    // The status is compared after the selection, so a selection error ends the trigger before
    // this flow's status or command name is looked at.
    if (!*selected || Text(*settings, "cmdStatus") != m->cmd_status) continue;
    if (!NamesCommand(*settings, m->command_name)) continue;
    std::string id = TextOr(flow, "id");
    auto st = StartFlow(client, flow.value("publishFlow", Json()), project, kKindCommand, id,
                        StartVariables(*m, departments), *settings);
    // A flow that fails to start does not stop the ones after it, and the function still returns
    // success; the log is the only trace of the failure.
    if (!st) {
      log.Errorf("流程({})推进到下一阶段失败:{}", id, st.error().Text());
    } else {
      log.Debugf("流程({})推进到下一阶段成功", id);
    }
  }
  return {};
}

}  // namespace flow
