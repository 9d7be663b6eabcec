// Column map of a table schema.
#include "internal/flow/columns.h"

#include <algorithm>
#include <cctype>

#include "internal/flow/json_access.h"

namespace flow {
namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The `key` of element `index` of `relate.fields` (negative: from the end), or "".
std::string FieldKey(const Json& relate, long index) {
  const Json* fields = List(relate, "fields");
  if (fields == nullptr || fields->empty()) return "";
  long n = static_cast<long>(fields->size());
  // With three fields, index -1 becomes 3 - 1 = 2, the last one. The result is not bounds-checked:
  // callers pass 0 or -1, which are valid for any list that is not empty.
  long i = index < 0 ? n + index : index;
  return TextOr((*fields)[static_cast<size_t>(i)], "key");
}

// The relation part of an "array" or "object" property.
void Relation(const Json& prop, ExcelColNameTypeExt& col) {
  // A text "relateTo" takes precedence over "relate", even when RelatedTable does not know it.
  // "Department" gives relateTo and fieldType "dept" with relateName "name"; an unknown name
  // leaves all three empty.
  if (auto relate_to = Text(prop, "relateTo")) {
    col.relateTo = RelatedTable(*relate_to);
    col.fieldType = Lower(col.relateTo);
    if (*relate_to == "Warning") {
      col.relateName = "desc";
    } else if (!col.relateTo.empty()) {
      col.relateName = "name";
    }
    return;
  }
  const Json* relate = Object(prop, "relate");
  if (relate != nullptr && Text(*relate, "id")) {
    col.relateTo = col.fieldType = *Text(*relate, "id");
    // The last field's key becomes relateField, while relateName falls back to the first field's
    // key; with a single field and no "relateName" both are the same.
    col.relateField = FieldKey(*relate, -1);
    col.relateName = Text(*relate, "relateName").value_or(FieldKey(*relate, 0));
    return;
  }
  col.specialObj = TextOr(prop, "fieldType");
}

}  // namespace

std::string RelatedTable(const std::string& relate_to) {
  static const std::map<std::string, std::string> kTables = {
      {"Node", "node"}, {"Model", "model"},     {"User", "user"},
      {"Department", "dept"}, {"Role", "role"}, {"Warning", "warning"}};
  // The lookup is case-sensitive: "User" gives "user", but "user" gives "".
  auto it = kTables.find(relate_to);
  return it == kTables.end() ? "" : it->second;
}

errors::Result<ColumnMap> BuildColumnMap(const nlohmann::json& schema) {
  const Json* props = Object(schema, "properties");
  if (props == nullptr) {
    return errors::Fail(errors::Error::New("工作表中properties字段不存在或类型错误"));
  }
  ColumnMap out;
  for (const auto& [name, prop] : props->items()) {
    auto type = Text(prop, "type");
    // A property without a text "type" gets no column at all, so later lookups by its key find
    // nothing.
    if (!type) continue;
    ExcelColNameTypeExt col;
    col.name = name;
    col.type = *type;
    // A "need" that is not a boolean is ignored and leaves `required` false.
    if (auto it = prop.find("need"); it != prop.end() && it->is_boolean()) col.required = *it;
    if (*type == "array" || *type == "object") {
      Relation(prop, col);
    } else if (*type == "number") {
      col.dbType = TextOr(prop, "dbType");
    } else if (*type == "string") {
      col.format = TextOr(prop, "format");
      if (col.format == "custom") col.layout = TextOr(prop, "layout");
      col.fieldType = TextOr(prop, "fieldType");
      if (col.fieldType == "select") {
        if (auto it = prop.find("enum"); it != prop.end()) col.enum1 = *it;
        if (auto it = prop.find("enum_title"); it != prop.end()) col.enum_title1 = *it;
      }
    }
    col.unique = IsTrue(prop, "unique");
    col.isForeign = true;
    // Properties that share a "key" overwrite each other. Iteration follows the sorted property
    // names, so if "a" and "b" both have the key "k", the entry of "b" remains.
    out[Text(prop, "key").value_or(name)] = std::move(col);
  }
  return out;
}

bool IsDateColumn(const ExcelColNameTypeExt& column) {
  if (column.type != "string") return false;
  // A custom format counts as a date only with a layout, which BuildColumnMap reads for custom
  // formats alone.
  return column.format == "date" || column.format == "date-time" || column.format == "datetime" ||
         (column.format == "custom" && !column.layout.empty());
}

}  // namespace flow
