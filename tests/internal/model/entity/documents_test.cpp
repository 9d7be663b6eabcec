// JSON forms of the documents: keys, declaration order, what is omitted and what is written
// empty, and the decoding rules (case-insensitive keys, kind mismatches fail).
#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/model/entity/documents.h"
#include "internal/model/entity/driver_instruct_log.h"

namespace entity {
namespace {

// Checks how the document types move between C++ values and JSON text. Each case either builds a
// value and compares the exact text that WriteJSON gives for it, which also pins key order, or
// parses a text and looks at the fields FromJSON filled. FromJSON returns a result that has to be
// tested before it is dereferenced. The last case chains both directions through CopyByJson, where
// one type's JSON is read into another.
TEST(DocumentsTest, CommandKeepsEveryKeyInOrder) {
  EXPECT_EQ(base::WriteJSON(Command{}.ToJSON()),
            R"({"table":"","tableData":"","name":"","retry":0,"params":null,"paramsScript":"",)"
            R"("signatures":null,"authorizers":null})");
  auto c = Command::FromJSON(Json::parse(
      R"({"TABLE":"t","tableData":"r","name":"go","retry":2.0,"params":{"a":1},)"
      R"("signatures":[{"username":"u","authorizer":["x"],"causeDescription":"why"}],"authorizers":[]})"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->table, "t");  // keys match ignoring case
  // 2.0 has no fraction, so it fits the integer field; the 1.5 tried further down is refused
  // instead of being rounded.
  EXPECT_EQ(c->retry, 2);
  ASSERT_TRUE(c->signatures.has_value());
  EXPECT_EQ((*c->signatures)[0].authorizer, std::vector<std::string>{"x"});
  // Writing back normalises the input: TABLE comes out as table, and the paramsScript key the
  // input lacked appears as an empty text. The empty authorizers list stays [], distinct from the
  // null of a default Command.
  EXPECT_EQ(
      base::WriteJSON(c->ToJSON()),
      R"({"table":"t","tableData":"r","name":"go","retry":2,"params":{"a":1},"paramsScript":"",)"
      R"("signatures":[{"username":"u","authorizer":["x"],"causeDescription":"why"}],"authorizers":[]})");
  for (const char* bad :
       {R"({"retry":1.5})", R"({"name":3})", R"({"params":[1]})", R"({"signatures":{}})", "[]"}) {
    EXPECT_FALSE(Command::FromJSON(Json::parse(bad)).has_value()) << bad;
  }
}

TEST(DocumentsTest, OmissionRules) {
  InstallInfo info{.id = "i"};
  EXPECT_EQ(base::WriteJSON(info.ToJSON()), R"({"id":"i"})");
  info.download = DownloadStage{.progress = 0.5, .url = "u"};
  info.run = RunStage{.name = "r", .err = "boom"};
  EXPECT_EQ(base::WriteJSON(info.ToJSON()),
            R"({"id":"i","download":{"progress":0.5,"url":"u"},)"
            R"("run":{"progress":0,"name":"r","outInfo":"","err":"boom"}})");
  DriverInfo d{.name = "n", .groupName = "secret group"};
  EXPECT_FALSE(d.ToJSON().contains("groupName"));
  EXPECT_EQ(Log{}.ToJSON()["time"], nullptr);
  auto log = Log::FromJSON(Json::parse(R"({"serialNo":"s","time":1714523400000})"));
  ASSERT_TRUE(log.has_value());
  // The value is beyond the range of a 32-bit integer, so it only survives in a 64-bit field.
  EXPECT_EQ(log->time, 1714523400000);
  EXPECT_EQ(base::WriteJSON(DriverInstanceAutoReload{}.ToJSON()),
            R"({"disable":false,"cronExpression":""})");
  // Unset fields vanish here, while the auto-reload document above writes its defaults; the two
  // rules differ by type.
  EXPECT_EQ(base::WriteJSON(DriverInstructRelation{.id = "r"}.ToJSON()), R"({"id":"r"})");
}

TEST(DocumentsTest, NestedDocumentsAndCopyByJson) {
  auto cfg = DriverInstanceConfig::FromJSON(Json::parse(R"({"id":"i","tables":[{"id":"t",
      "device":{"driver":"modbus","settings":{"port":502},"tags":[{"id":"x"}]},
      "devices":[{"id":"r","name":"R","device":{"groupId":"g"},"disable":true}]}]})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const auto& table = (*cfg->tables)[0];
  EXPECT_EQ(table.device.settings, Json::parse(R"({"port":502})"));
  EXPECT_TRUE((*table.devices)[0].disable);
  EXPECT_FALSE(table.device.commands.has_value());
  EXPECT_EQ(table.ToJSON()["device"]["commands"], nullptr);

  BatchRunConfig batch;
  batch.command.name = "go";
  WriteTag tag;
  auto copied = base::CopyByJson(&batch, &tag);  // unrelated keys are ignored
  EXPECT_TRUE(copied.has_value());
  Command into;
  Json wrong = Json::parse(R"({"retry":"x"})");
  auto failed = base::CopyByJson(&wrong, &into);
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(failed.error().Text().rfind("unable to unmarshal into dst: ", 0), 0u);
}

}  // namespace
}  // namespace entity
