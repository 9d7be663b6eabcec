// DriverInstruct::Query: the list of instructs enriched with users, tables, records and log
// lines, each kind gathered for the whole page at once rather than per instruct.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "base/json.h"
#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver_instruct.h"
#include "logger/logger.h"

namespace bll {

namespace {

using Json = nlohmann::json;
using Form = entity::DriverInstructSchema;
using IdList = std::vector<std::string>;


// A platform query document: `id` among `ids`, only `id` and `name` selected.
Json ByIds(const IdList& ids) {
  // The JSON library reads a braced list of pairs that start with a text as an object. For ids a
  // and b this gives {"filter":{"id":{"$in":["a","b"]}},"project":{"id":1,"name":1}}.
  return {{"filter", {{"id", {{"$in", ids}}}}}, {"project", {{"id", 1}, {"name", 1}}}};
}

// The same "$in" condition as in ByIds, but as a store value for database queries instead of a
// platform JSON document.
store::Value InList(const IdList& texts) {
  return store::Value::Object{{"$in", store::Value::List(texts.begin(), texts.end())}};
}

// An empty result stands for no usable id: the document is not an object, has no `id`, or holds
// one that is not a text, such as a number.
std::string IdOf(const Json& doc) {
  auto it = doc.is_object() ? doc.find("id") : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ListText(const IdList& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

// Text for the debug log, in table id order because the map is sorted: t1 with records a and b and
// t2 without records give "map[t1:[a b] t2:[]]".
std::string TableRecordsText(const std::map<std::string, IdList>& lists) {
  std::vector<std::string> parts;
  for (const auto& [key, ids] : lists) parts.push_back(key + ":" + ListText(ids));
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

// One page in the making: the stored instructs and their forms, index for index, and what they
// refer to.
struct Work {
  // Both references point at the arguments of Query, so a Work must not outlive that call.
  const base::Context& ctx;
  const std::string& project;
  std::vector<entity::DriverInstruct> records;
  std::vector<Form> forms;
  IdList ids;                                          // instruct ids
  IdList user_ids;                                     // in page order, repeats kept
  std::map<std::string, IdList> table_records;         // table id -> record ids, each once
  std::set<std::pair<std::string, std::string>> seen;  // (table id, record id) collected
};

// The record ids of a stored `tableData` text (a JSON list of texts).
errors::Result<IdList> RecordIds(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j) return errors::Fail(j.error());
  IdList ids;
  // A stored JSON null counts as an empty list, not as an error.
  if (j->is_null()) return ids;
  bool ok = j->is_array();
  // Stops at the first element that is not a text and then fails as a whole: ["a","b"] yields both
  // ids, while ["a",1] yields an error and not a shortened list.
  for (size_t i = 0; ok && i < j->size(); ++i) {
    ok = (*j)[i].is_string();
    if (ok) ids.push_back((*j)[i].get<std::string>());
  }
  if (!ok) return errors::Fail(errors::Error::New("json: cannot unmarshal into []string"));
  return ids;
}

// Makes one pass over the stored instructs, building their forms and gathering the ids that the
// Attach functions look up in bulk. One instruct that does not convert fails the whole page.
errors::Status Collect(Work& w) {
  w.forms.reserve(w.records.size());
  for (const auto& r : w.records) {
    Form form;
    if (auto s = form.FromEntity(&r); !s) return s;
    // Instructs without an id are left out of the relation query; AttachLogs skips them again by
    // the same test.
    if (!r.id.empty()) w.ids.push_back(r.id);
    if (!r.user.empty()) w.user_ids.push_back(r.user);
    IdList record_ids;
    // The list is parsed even when the instruct has no table, so an undecodable list fails the
    // query either way. Without a table the parsed ids are then dropped, where Get would return an
    // error.
    if (r.tableData) {
      auto parsed = RecordIds(*r.tableData);
      if (!parsed) return errors::Fail(errors::Wrap400(parsed.error(), errors::kCodeInstructRecordListDecode));
      record_ids = std::move(*parsed);
    }
    if (!r.table.empty()) {
      // The subscript creates the entry even when there are no record ids. AttachTables depends on
      // that to fetch the schema of a table whose instructs address no records.
      IdList& list = w.table_records[r.table];
      for (auto& id : record_ids) {
        // emplace copies the id into `seen` before it is moved into the list. Two instructs of one
        // table with records a, b and b, c leave a, b, c.
        if (w.seen.emplace(r.table, id).second) list.push_back(std::move(id));
      }
    }
    // Must be reached for each record that does not fail the page: the Attach functions pair
    // records[i] with forms[i].
    w.forms.push_back(std::move(form));
  }
  return {};
}

errors::Status AttachUsers(Work& w, apiclient::Client& client) {
  auto log = logger::WithContext(w.ctx);
  log.Debugf("用户数组: {}", ListText(w.user_ids));
  Json users;
  auto n = client.QueryUser(w.ctx, w.project, ByIds(w.user_ids), &users);
  // A failed user look-up ends the query, unlike a failed table look-up in AttachTables.
  if (!n) return errors::Fail(errors::Wrap400(n.error(), errors::kCodeInstructUsers));
  std::map<std::string, Json> by_id;
  // An answer that is not an array is treated as an empty list. The conditional yields a
  // temporary, which the range-for keeps alive for the whole loop.
  for (const auto& u : users.is_array() ? users : Json::array()) {
    std::string id = IdOf(u);
    if (id.empty()) {
      log.Warnf("用户id为空");
      continue;
    }
    // Rebuilt from id and name, so other fields in the platform's answer do not reach the form; a
    // null or missing name is left out.
    Json user = {{"id", id}};
    if (auto it = u.find("name"); it != u.end() && !it->is_null()) user["name"] = *it;
    by_id[id] = std::move(user);
  }
  for (size_t i = 0; i < w.records.size(); ++i) {
    // A user the platform did not return leaves the form as FromEntity made it. by_id holds no
    // empty id, so an instruct without a user finds no match.
    if (auto it = by_id.find(w.records[i].user); it != by_id.end()) w.forms[i].user = it->second;
  }
  return {};
}

// Tables the platform cannot answer for are logged and leave their instructs as they are.
void AttachTables(Work& w, apiclient::Client& client) {
  auto log = logger::WithContext(w.ctx);
  log.Debugf("记录数组: {}", TableRecordsText(w.table_records));
  for (const auto& [table, record_ids] : w.table_records) {
    Json schema;
    if (auto got = client.GetTableSchema(w.ctx, w.project, table, &schema); !got) {
      log.Errorf("查询表错误, {}", got.error().Text());
      // Skips the record look-up as well, so instructs of this table keep both their table and
      // their records unenriched.
      continue;
    }
    // Stays unset when there are no ids, the look-up fails or the answer is empty; the forms then
    // keep the records they already have and do not get an empty list.
    std::optional<std::vector<Json>> found;
    if (!record_ids.empty()) {
      Json data;
      auto n = client.QueryTableData(w.ctx, w.project, table, ByIds(record_ids), &data);
      if (!n) {
        log.Errorf("查询表[{}]数据错误, {}", table, n.error().Text());
      } else if (data.is_array() && !data.empty()) {
        found.emplace(data.begin(), data.end());
      }
    }
    for (size_t i = 0; i < w.records.size(); ++i) {
      if (w.records[i].table != table) continue;
      w.forms[i].table = schema;
      // The whole list found for the table goes to each of its instructs. If one addresses a, b
      // and another b, c, both forms list whichever of a, b and c the platform returned.
      if (found) w.forms[i].tableData = *found;
    }
  }
}

// The serial numbers of each instruct, in the order its attempts were recorded.
errors::Result<std::map<std::string, IdList>> SerialNumbers(Work& w,
                                                            model::DriverInstructLog& logs) {
  store::QueryOption q;
  q.filter["instructid"] = InList(w.ids);
  q.project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  q.sort["id"] = 1;  // generated relation ids grow with creation
  std::vector<entity::DriverInstructRelation> relations;
  if (auto n = logs.QueryRelations(w.ctx, w.project, q, &relations); !n) {
    return errors::Fail(n.error());
  }
  auto log = logger::WithContext(w.ctx);
  std::map<std::string, IdList> serials;
  for (const auto& r : relations) {
    // A relation lacking either half cannot link an instruct to log lines, so it is logged and
    // skipped without failing the query.
    if (r.instructid.empty()) {
      log.Warnf("instructId不存在");
    } else if (r.serialNo.empty()) {
      log.Warnf("serialNo不存在");
    } else {
      // Appending in query order carries the sort by relation id over into each instruct's own
      // list.
      serials[r.instructid].push_back(r.serialNo);
    }
  }
  return serials;
}

// Goes from instruct ids to serial numbers and from those to log lines, with one database read per
// step for the whole page, then deals the lines out to the forms. Either read failing fails the
// query.
errors::Status AttachLogs(Work& w, model::DriverInstructLog& logs) {
  auto serials = SerialNumbers(w, logs);
  if (!serials) return errors::Fail(serials.error());
  IdList all;
  for (const auto& [id, list] : *serials) all.insert(all.end(), list.begin(), list.end());
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> lines_of;
  // Without serial numbers there is nothing to match, so the log query is skipped and lines_of
  // stays empty.
  if (!all.empty()) {
    store::QueryOption q;
    q.filter["serialNo"] = InList(all);
    q.project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    q.sort["time"] = 1;
    std::vector<entity::DriverInstructLog> lines;
    if (auto n = logs.Query(w.ctx, w.project, std::move(q), &lines); !n) {
      return errors::Fail(n.error());
    }
    for (const auto& line : lines) {
      entity::DriverInstructLogSchema form;
      form.FromEntity(&line);
      // Lines arrive sorted by time over all serials, so each serial's list is in time order too.
      // If s2 has lines at 10:00 and 10:02 and s1 one at 10:01, an instruct with attempts s1, s2
      // gets 10:01, 10:00, 10:02: attempt order comes first, time order applies within an attempt.
      lines_of[line.serialNo].push_back(std::move(form));
    }
  }
  auto log = logger::WithContext(w.ctx);
  for (size_t i = 0; i < w.records.size(); ++i) {
    const std::string& id = w.records[i].id;
    auto it = serials->find(id);
    if (id.empty()) {
      log.Warnf("id不存在");
    } else if (it == serials->end()) {
      log.Warnf("无流水号");
    } else {
      for (const auto& serial : it->second) {
        // A serial without lines gets an empty list from the subscript and adds nothing. The lines
        // are copied, not moved, so the list stays whole if the serial turns up again.
        const auto& lines = lines_of[serial];
        w.forms[i].logs.insert(w.forms[i].logs.end(), lines.begin(), lines.end());
      }
    }
  }
  return {};
}

}  // namespace

errors::Result<Page<Form>> DriverInstruct::Query(const base::Context& ctx,
                                                 const std::string& project, store::QueryOption q) {
  // Has to run while `q` is still intact, since the store query below takes it by move. A time
  // filter that does not parse ends the call before any read.
  if (auto parsed = model::ParseTimeFilter(q.filter); !parsed) {
    return errors::Fail(errors::Wrap400(parsed.error(), errors::kCodeInstructQueryTimeFilter));
  }
  // The values follow the order in which Work declares its members: the two references, then six
  // empty containers. A member added or moved there has to be matched here.
  Work w{ctx, project, {}, {}, {}, {}, {}, {}};
  auto count = instructs_->Query(ctx, project, std::move(q), &w.records);
  if (!count) return errors::Fail(count.error());
  // Must precede the steps below, which decide from the collected ids what to look up.
  if (auto s = Collect(w); !s) return errors::Fail(s.error());
  apiclient::Client* client = instructs_->client().get();
  // A client is demanded only when some instruct names a user or a table; other pages are served
  // without one.
  if ((!w.user_ids.empty() || !w.table_records.empty()) && client == nullptr) {
    return errors::Fail(errors::Error::New("no platform client"));
  }
  if (!w.user_ids.empty()) {
    if (auto s = AttachUsers(w, *client); !s) return errors::Fail(s.error());
  }
  if (!w.table_records.empty()) AttachTables(w, *client);
  if (!w.ids.empty()) {
    if (auto s = AttachLogs(w, *logs_); !s) return errors::Fail(s.error());
  }
  // The count comes from the store query, while the items are the forms in the order the store
  // returned the records.
  return Page<Form>{*count, std::move(w.forms)};
}

}  // namespace bll
