// The documents exchanged with drivers, REST callers and the operation backend: command and tag
// invocations, batch runs, start configurations, catalogue entries, installation progress and
// the backend's service list. Every key is written, also when empty, unless noted.
//
// Each type has FromJSON (decoding with the platform's rules, see json_fields.h) and ToJSON
// (declaration order); to_json/from_json let CopyByJson and nlohmann conversions use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "internal/model/entity/json_fields.h"

namespace entity {

#define ENTITY_JSON_METHODS(T)                      \
  static errors::Result<T> FromJSON(const Json& j); \
  OrderedJson ToJSON() const;

struct ElectronicSignature {
  std::string username{};
  std::optional<std::vector<std::string>> authorizer{};
  std::string causeDescription{};
  ENTITY_JSON_METHODS(ElectronicSignature)
};

struct Command {
  std::string table{};      // table id
  std::string tableData{};  // record id
  std::string name{};       // command name
  int64_t retry = 0;
  Json params{};  // object
  std::string paramsScript{};
  std::optional<std::vector<ElectronicSignature>> signatures{};
  std::optional<std::vector<std::string>> authorizers{};
  ENTITY_JSON_METHODS(Command)
};

struct WriteTag {
  std::string table{};
  std::string tableData{};
  std::string id{};  // tag id
  Json params{};     // the value to write
  ENTITY_JSON_METHODS(WriteTag)
};

struct BatchRunConfig {
  std::string tableId{};
  std::optional<std::vector<std::string>> tableDataIds{};
  std::string query{};  // a query document selecting records
  std::string type{};
  Command command{};
  std::optional<std::vector<ElectronicSignature>> signatures{};
  std::optional<std::vector<std::string>> authorizers{};
  ENTITY_JSON_METHODS(BatchRunConfig)
};

// A group's auto-reload setting. The reload method that belongs to it lives with the scheduler
// and is never serialised.
struct DriverInstanceAutoReload {
  bool disable = false;
  std::string cronExpression{};
  ENTITY_JSON_METHODS(DriverInstanceAutoReload)
};

struct DeviceSchema {
  std::string driver{};
  std::string groupId{};
  Json settings{};  // object
  std::optional<std::vector<Json>> tags{};
  std::optional<std::vector<Json>> commands{};
  std::optional<std::vector<Json>> events{};
  ENTITY_JSON_METHODS(DeviceSchema)
};

struct TableDataSchema {
  std::string id{};
  std::string name{};
  DeviceSchema device{};
  bool disable = false;
  bool off = false;
  ENTITY_JSON_METHODS(TableDataSchema)
};

struct TableSchema {
  std::string id{};
  DeviceSchema device{};
  std::optional<std::vector<TableDataSchema>> devices{};
  ENTITY_JSON_METHODS(TableSchema)
};

struct TableStruct {
  std::string id{};
  DeviceSchema device{};
  ENTITY_JSON_METHODS(TableStruct)
};

struct DriverInstanceConfig {
  std::string id{};
  std::string name{};
  std::string driverType{};
  Json device{};  // object
  std::optional<std::vector<TableSchema>> tables{};
  ENTITY_JSON_METHODS(DriverInstanceConfig)
};

struct DriverTableData {
  std::string table{};
  std::string id{};
  Json data{};  // object
  ENTITY_JSON_METHODS(DriverTableData)
};

// A command-log line reported by a driver; `time` is milliseconds since the Unix epoch or null.
struct Log {
  std::string serialNo{};
  std::string status{};
  std::optional<int64_t> time{};
  std::string desc{};
  ENTITY_JSON_METHODS(Log)
};

struct Driver {
  std::string id{};
  std::string name{};
  ENTITY_JSON_METHODS(Driver)
};

// A driver catalogue entry. `groupName` is never written to JSON.
struct DriverInfo {
  std::string name{};
  std::string driverId{};
  std::string driverType{};
  std::string description{};
  std::string version{};
  std::string localVersion{};
  std::string url{};
  std::string groupName{};
  ENTITY_JSON_METHODS(DriverInfo)
};

struct DriverInstallParam {
  std::string id{};
  std::string projectId{};
  std::string url{};
  std::string instanceId{};
  ENTITY_JSON_METHODS(DriverInstallParam)
};

struct DownloadStage {
  double progress = 0;
  std::string url{};
  std::string err{};  // omitted when empty
  ENTITY_JSON_METHODS(DownloadStage)
};

struct InstallStage {
  double progress = 0;
  std::string name{};
  std::string err{};  // omitted when empty
  ENTITY_JSON_METHODS(InstallStage)
};

struct RunStage {
  double progress = 0;
  std::string name{};
  std::string outInfo{};
  std::string err{};  // omitted when empty
  ENTITY_JSON_METHODS(RunStage)
};

struct InstallInfo {
  std::string id{};
  std::string err{};                        // omitted when empty
  std::optional<DownloadStage> download{};  // omitted when absent
  std::optional<InstallStage> install{};    // omitted when absent
  std::optional<RunStage> run{};            // omitted when absent
  ENTITY_JSON_METHODS(InstallInfo)
};

struct ServiceJson {
  std::string name{};
  std::string state{};
  ENTITY_JSON_METHODS(ServiceJson)
};

struct ServiceInfo {
  std::string runEnv{};
  std::optional<std::vector<ServiceJson>> services{};
  ENTITY_JSON_METHODS(ServiceInfo)
};

// The operation backend's error item (the HTTP error body is another record of this name).
struct ErrorItem {
  int64_t code = 0;
  std::string message{};
  ENTITY_JSON_METHODS(ErrorItem)
};

struct ErrorResult {
  ErrorItem error{};
  ENTITY_JSON_METHODS(ErrorResult)
};

#undef ENTITY_JSON_METHODS

// nlohmann conversions (from_json throws std::runtime_error with the decoding error's text).
#define ENTITY_ADL(T)                \
  void to_json(Json& j, const T& v); \
  void from_json(const Json& j, T& v);
ENTITY_ADL(ElectronicSignature)
ENTITY_ADL(Command)
ENTITY_ADL(WriteTag)
ENTITY_ADL(BatchRunConfig)
ENTITY_ADL(DriverInstanceAutoReload)
ENTITY_ADL(DeviceSchema)
ENTITY_ADL(TableDataSchema)
ENTITY_ADL(TableSchema)
ENTITY_ADL(TableStruct)
ENTITY_ADL(DriverInstanceConfig)
ENTITY_ADL(DriverTableData)
ENTITY_ADL(Log)
ENTITY_ADL(Driver)
ENTITY_ADL(DriverInfo)
ENTITY_ADL(DriverInstallParam)
ENTITY_ADL(DownloadStage)
ENTITY_ADL(InstallStage)
ENTITY_ADL(RunStage)
ENTITY_ADL(InstallInfo)
ENTITY_ADL(ServiceJson)
ENTITY_ADL(ServiceInfo)
ENTITY_ADL(ErrorItem)
ENTITY_ADL(ErrorResult)
#undef ENTITY_ADL

}  // namespace entity
