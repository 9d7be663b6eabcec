// Column maps built from table schemas.
#include "internal/flow/columns.h"

#include <gtest/gtest.h>

namespace flow {
namespace {

using Json = nlohmann::json;

// One schema holds a column of each shape under test, so a failing line below points at a single
// rule of BuildColumnMap.
TEST(ColumnMapTest, RelationsAndPlainColumns) {
  // In these brace lists a list of string-keyed pairs becomes an object and other lists become
  // arrays, so `fields` is an array of objects such as [{"key":"a"},{"key":"b"}].
  Json schema = {{"properties",
                  {{"owner", {{"type", "object"}, {"relateTo", "User"}, {"need", true}}},
                   {"alarm", {{"type", "array"}, {"relateTo", "Warning"}}},
                   {"odd", {{"type", "array"}, {"relateTo", "Gadget"}}},
                   {"depts", {{"type", "array"}, {"relateTo", "Department"}, {"key", "dept_key"}}},
                   {"link",
                    {{"type", "object"},
                     {"relate", {{"id", "t9"}, {"fields", {{{"key", "a"}}, {{"key", "b"}}}}}}}},
                   {"named",
                    {{"type", "object"},
                     {"relate",
                      {{"id", "t9"}, {"relateName", "label"}, {"fields", {{{"key", "a"}}}}}}}},
                   {"blob", {{"type", "object"}, {"fieldType", "file"}}},
                   {"speed", {{"type", "number"}, {"dbType", "float64"}, {"unique", true}}},
                   {"born", {{"type", "string"}, {"format", "custom"}, {"layout", "2006"}}},
                   {"kind",
                    {{"type", "string"},
                     {"fieldType", "select"},
                     {"enum", {"a", "b"}},
                     {"enum_title", {"A", "B"}}}},
                   {"untyped", {{"title", "no type"}}}}}};
  auto cols = BuildColumnMap(schema);
  ASSERT_TRUE(cols.has_value()) << cols.error().Text();
  // A property without a `type` is dropped from the map; it does not make the whole build fail.
  EXPECT_FALSE(cols->contains("untyped"));
  EXPECT_FALSE(cols->contains("depts"));  // keyed by its `key`

  const auto& owner = cols->at("owner");
  // The relation name is lower-cased and also becomes the field type; "name" is the display column
  // of a user, though the schema never mentions it.
  EXPECT_EQ(owner.relateTo, "user");
  EXPECT_EQ(owner.fieldType, "user");
  EXPECT_EQ(owner.relateName, "name");
  EXPECT_TRUE(owner.required);
  EXPECT_TRUE(owner.isForeign);
  EXPECT_EQ(cols->at("alarm").relateTo, "warning");
  // Warnings are displayed by "desc", not by "name" as users are.
  EXPECT_EQ(cols->at("alarm").relateName, "desc");
  // An unknown relation such as "Gadget" keeps its column but leaves both relation fields empty.
  EXPECT_EQ(cols->at("odd").relateTo, "");
  EXPECT_EQ(cols->at("odd").relateName, "");
  // "Department" is shortened to "dept", not just lower-cased, while the property name survives in
  // `name` once `key` has replaced it as the map key.
  EXPECT_EQ(cols->at("dept_key").relateTo, "dept");
  EXPECT_EQ(cols->at("dept_key").name, "depts");

  const auto& link = cols->at("link");
  // With a `relate` object its id serves as both the relation and the field type.
  EXPECT_EQ(link.relateTo, "t9");
  EXPECT_EQ(link.fieldType, "t9");
  EXPECT_EQ(link.relateField, "b");  // the last field
  EXPECT_EQ(link.relateName, "a");   // the first field without relateName
  // An explicit relateName wins over the first field, which would have given "a".
  EXPECT_EQ(cols->at("named").relateName, "label");
  EXPECT_EQ(cols->at("blob").specialObj, "file");

  EXPECT_EQ(cols->at("speed").dbType, "float64");
  EXPECT_TRUE(cols->at("speed").unique);
  EXPECT_EQ(cols->at("born").layout, "2006");
  // The custom format with a layout counts as a date, not only "date-time".
  EXPECT_TRUE(IsDateColumn(cols->at("born")));
  EXPECT_EQ(cols->at("kind").enum1, Json({"a", "b"}));
  EXPECT_EQ(cols->at("kind").enum_title1, Json({"A", "B"}));
  EXPECT_FALSE(IsDateColumn(cols->at("kind")));
}

// `properties` must be an object: a missing one and the array [1,2] are both errors, while an
// empty object is a valid table without columns.
TEST(ColumnMapTest, SchemaWithoutPropertiesFails) {
  EXPECT_FALSE(BuildColumnMap(Json{{"name", "t"}}).has_value());
  EXPECT_FALSE(BuildColumnMap(Json{{"properties", {1, 2}}}).has_value());
  EXPECT_TRUE(BuildColumnMap(Json{{"properties", Json::object()}}).has_value());
}

}  // namespace
}  // namespace flow
