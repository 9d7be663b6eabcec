// DriverInstructLog (one execution-log line of an instruct) and DriverInstructRelation (an
// instruct tied to a serial number): stored columns, and the log line's API form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "internal/model/entity/json_fields.h"
#include "service/store/columns.h"
#include "service/util/timex.h"

namespace entity {

struct DriverInstructLog {
  std::string id{};
  std::string type{};
  std::string serialNo{};
  std::string status{};
  std::string desc{};  // empty when unset
  // A line stored without a time (its time text did not parse) gets the time it is stored.
  std::optional<util::SystemTime> time{};

  static std::string_view TableName() { return "driver_instruct_log"; }
  static const store::Fields<DriverInstructLog>& StoreFields();
  OrderedJson ToJSON() const;
};

struct DriverInstructRelation {
  std::string id{};
  std::string instructid{};
  std::string serialNo{};

  static std::string_view TableName() { return "driver_instruct_relations"; }
  static const store::Fields<DriverInstructRelation>& StoreFields();
  OrderedJson ToJSON() const;
  static errors::Result<DriverInstructRelation> FromJSON(const Json& j);
};

struct DriverInstructLogSchema {
  std::string id{};
  std::string type{};
  std::string serialNo{};
  std::string status{};
  std::string desc{};
  std::string time{};

  static errors::Result<DriverInstructLogSchema> FromJSON(const Json& j);
  OrderedJson ToJSON() const;  // every key omitted when empty

  // A time text that does not parse is dropped (the line then has no time); never fails.
  DriverInstructLog ToEntity() const;
  // No record leaves the form unchanged.
  void FromEntity(const DriverInstructLog* e);
};

}  // namespace entity
