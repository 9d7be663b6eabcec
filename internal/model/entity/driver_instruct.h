// DriverInstruct: one issued command or tag write, its stored columns and its API form
// DriverInstructSchema.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instruct_log.h"
#include "internal/model/entity/json_fields.h"
#include "service/store/columns.h"
#include "service/util/timex.h"

namespace entity {

struct DriverInstruct {
  std::string id{};
  std::string user{};                      // id of the issuing user
  std::string table{};                     // table id, empty when unset
  std::optional<std::string> tableData{};  // JSON list of record ids
  std::optional<std::string> command{};    // Command as JSON text
  std::optional<std::string> tag{};        // WriteTag as JSON text
  std::optional<util::SystemTime> time{};

  static std::string_view TableName() { return "driver_instruct"; }
  static const store::Fields<DriverInstruct>& StoreFields();
  OrderedJson ToJSON() const;
};

struct DriverInstructSchema {
  std::string id{};
  Json user{};                                   // user object; null when absent
  Json table{};                                  // table object; null when absent (always written)
  std::optional<std::vector<Json>> tableData{};  // objects holding at least `id`
  std::optional<Command> command{};
  std::optional<WriteTag> tag{};
  std::vector<DriverInstructLogSchema> logs{};  // filled by queries
  std::string time{};

  static errors::Result<DriverInstructSchema> FromJSON(const Json& j);
  // Every key omitted when empty, except `table` (null when absent).
  OrderedJson ToJSON() const;

  // Errors: 130040010 (field "time", "command" or "tag"); 130040011 (field "tableData",
  // "字段不存在或非字符串格式").
  errors::Result<DriverInstruct> ToEntity() const;
  // Errors: 130040012 "数据为空" for no record; 130040010 (field "command", "tag" or
  // "tableData").
  errors::Status FromEntity(const DriverInstruct* e);
};

}  // namespace entity
