// DriverEvent: one event reported by a driver for a table record, its stored columns and its API
// form DriverEventSchema. The event data is stored as text with a type word and restored to its
// type on the way out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "internal/model/entity/json_fields.h"
#include "service/store/columns.h"
#include "service/util/timex.h"

namespace entity {

struct DriverEvent {
  std::string id{};
  std::string event{};      // event id
  std::string table{};      // table id
  std::string tableData{};  // record id
  std::optional<std::string> data{};
  std::optional<std::string> dataType{};  // string, array, object, float32, float64, bool, int
  std::optional<util::SystemTime> time{};

  static std::string_view TableName() { return "driver_event"; }
  static const store::Fields<DriverEvent>& StoreFields();
  OrderedJson ToJSON() const;
};

struct DriverEventSchema {
  std::string id{};
  std::string event{};
  Json table{};      // table object; null when absent
  Json tableData{};  // record object; null when absent
  Json data{};       // any value
  std::string time{};

  static errors::Result<DriverEventSchema> FromJSON(const Json& j);
  OrderedJson ToJSON() const;  // every key omitted when empty; `data` only when null

  // Errors: 130020010 (field "time"); 130020011 (field "tableData",
  // "参数中id不存在或非字符串格式").
  errors::Result<DriverEvent> ToEntity() const;
  // Errors: 130020008 "数据为空" for no record; 130020010 (field "tableData") for data that does
  // not parse by its type; 130020012 (field "tableData", no message) for an unknown type word.
  errors::Status FromEntity(const DriverEvent* e);
};

// The stored text and type word of an event's data; nullopt when nothing is stored.
std::optional<std::pair<std::string, std::string>> RenderEventData(const Json& data);
// The value restored from stored text by its type word.
errors::Result<Json> RestoreEventData(const std::string& data, const std::string& data_type);

}  // namespace entity
