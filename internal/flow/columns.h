// The column map of a table: one description per column, built from the table schema's
// `properties`, keyed by each property's `key` (or its name when it has none).
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace flow {

struct ExcelColNameTypeExt {
  std::string name;
  std::string type;
  std::string fieldType;
  bool required = false;
  std::string relateTo;
  std::string dbType;
  std::string format;
  std::string layout;
  std::string relateName;
  std::string specialObj;
  bool unique = false;
  bool isForeign = false;
  std::string relateField;
  nlohmann::json enum1;
  nlohmann::json enum_title1;
};

using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// The platform table a relation names: Node, Model, User, Department, Role, Warning map to
// node, model, user, dept, role, warning; any other name to "".
std::string RelatedTable(const std::string& relate_to);

// Fails when the schema has no `properties` object.
errors::Result<ColumnMap> BuildColumnMap(const nlohmann::json& schema);

// Whether a column holds a date or time (a string column with a date, date-time or custom
// format).
bool IsDateColumn(const ExcelColNameTypeExt& column);

}  // namespace flow
