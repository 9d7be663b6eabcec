// DriverInstance: one driver instance (a driver type bound to a group of devices with a run
// mode), its stored columns and its API form DriverInstanceSchema.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "internal/model/entity/json_fields.h"
#include "service/store/columns.h"
#include "service/util/timex.h"

namespace entity {

struct DriverInstance {
  std::string id{};
  std::string name{};
  std::string groupId{};
  std::string driverType{};
  std::optional<bool> IsDriverTemplate{};
  std::string runMode{};  // "one", "cluster" or "node"
  std::optional<std::string> userId{};
  std::optional<bool> disable{};
  std::optional<std::string> device{};           // JSON object text
  std::optional<std::string> template_{};        // JSON object text (column "template")
  // "all", "average" or "customized"; absent is NULL, which the NOT NULL column refuses.
  std::optional<std::string> distributed{};
  std::string autoReload{};                      // JSON object text, empty when unset
  std::optional<util::SystemTime> createTime{};  // set on insert when absent

  static std::string_view TableName() { return "driver_instance"; }
  static const store::Fields<DriverInstance>& StoreFields();
  // The stored record's JSON (keys named as the columns, empty ones omitted).
  OrderedJson ToJSON() const;
};

struct DriverInstanceSchema {
  std::string id{};
  std::string name{};
  std::string groupId{};
  std::string driverType{};
  std::string runMode{};
  std::string state{};  // running state, filled by queries; never stored
  Json user{};          // the platform's user object; null when absent
  bool disable = false;
  bool isDriverTemplate = false;
  Json device{};     // object; null when absent
  Json template_{};  // object; null when absent (key "template")
  std::string createTime{};
  std::string url{};  // not filled by this service
  Json autoReload{};  // object (DriverInstanceAutoReload); null when absent
  std::string distributed{};

  static errors::Result<DriverInstanceSchema> FromJSON(const Json& j);
  // Every key omitted when empty.
  OrderedJson ToJSON() const;

  // Errors: code 130030018 (status 400) with field "device", "template", "autoReload" or
  // "createTime".
  errors::Result<DriverInstance> ToEntity() const;
  errors::Status FromEntity(const DriverInstance& e);
};

}  // namespace entity
