/*
 * Takes template text through its two stages, Parse and then Execute against JSON. Unsupported
 * actions must already fail in Parse, before data is involved, while a path that finds nothing
 * still executes and prints a marker.
 */
#include "errors/message_template.h"

#include <gtest/gtest.h>

namespace errors::i18n {
namespace {

TEST(MessageTemplateTest, FillsPlaceholdersFromData) {
  // The braces in "list" hold plain numbers, so the JSON library builds an array; "nested" holds a
  // string-keyed pair and becomes an object.
  const nlohmann::json data = {
      {"id", "i-1"},   {"n", 3}, {"ok", true}, {"none", nullptr}, {"nested", {{"table", "t9"}}},
      {"list", {1, 2}}};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"执行实例 {{.id}} 重载错误", "执行实例 i-1 重载错误"},
      {"{{ .id }}/{{.nested.table}}", "i-1/t9"},
      {"n={{.n}} ok={{.ok}} list={{.list}}", "n=3 ok=true list=[1,2]"},
      {"missing {{.nope}} {{.none}} {{.id.deeper}}", "missing <no value> <no value> <no value>"},
      {"no placeholders", "no placeholders"},
      {"}} stays", "}} stays"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = MessageTemplate::Parse(c.text);
    // A failed parse has to stop here, because t is dereferenced next.
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Execute(data), c.want);
  }
  EXPECT_EQ(MessageTemplate::Parse("all: {{.}}")->Execute("text"), "all: text");
  EXPECT_EQ(MessageTemplate::Parse("id {{.id}}")->Execute(nullptr), "id <no value>");
}

TEST(MessageTemplateTest, RejectsUnsupportedActions) {
  for (const char* text : {"{{.id", "{{if .x}}y{{end}}", "{{id}}", "{{.a..b}}", "{{.a-b}}", "{{}}",
                           "{{printf \"%s\" .x}}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(MessageTemplate::Parse(text));
  }
}

}  // namespace
}  // namespace errors::i18n
