// Commands and tag writes checked against a record's tags before anything reaches the device.
#include "tools/modbus-driver/commands.h"

#include <gtest/gtest.h>

namespace modbusdrv {
namespace {

using Json = nlohmann::json;

// One writable register, one read-only register and one coil, so that each kind of refusal has a
// tag to hit. The order speed, temp, run matters to the test of write order below.
RecordPlan Record() {
  auto tag = [](const char* id, Area area, int address, bool writable) {
    TagMap t;
    t.id = id;
    t.area = area;
    t.address = address;
    t.writable = writable;
    // The type follows the area, since a coil carries a single bit and is checked by other rules
    // than a register.
    t.type = area == Area::kCoil ? ValueType::kBool : ValueType::kUint16;
    return t;
  };
  return {"tbl",
          "rec",
          1,
          {tag("speed", Area::kHolding, 0, true), tag("temp", Area::kInput, 1, false),
           tag("run", Area::kCoil, 2, true)}};
}

TEST(ModbusCommands, ParamsNameTheWritesInTagOrder) {
  RecordPlan record = Record();
  // "run" stands first both in the text and alphabetically, so getting "speed" first shows that
  // the writes follow the record's tag list and not the order of the JSON keys.
  auto writes = CommandWrites(record, R"({"name":"go","params":{"run":true,"speed":1500}})");
  ASSERT_TRUE(writes) << writes.error();
  ASSERT_EQ(writes->size(), 2u);
  // Compares addresses, not contents: a write points at the record's own tag, so the record must
  // outlive the writes made from it.
  EXPECT_EQ((*writes)[0].tag, record.Find("speed"));
  EXPECT_EQ((*writes)[0].value, 1500);
  EXPECT_EQ((*writes)[1].tag, record.Find("run"));
  EXPECT_EQ((*writes)[1].value, true);

  // Missing, empty and null "params" are all valid and give an empty list of writes, which is a
  // success and not an error.
  for (const char* read_only : {R"({"name":"read"})", R"({"name":"read","params":{}})",
                                R"({"name":"read","params":null})"}) {
    auto none = CommandWrites(record, read_only);
    ASSERT_TRUE(none) << read_only << ": " << none.error();
    EXPECT_TRUE(none->empty()) << read_only;
  }
}

TEST(ModbusCommands, RefusedBeforeAnyWrite) {
  RecordPlan record = Record();
  // A single bad entry refuses the whole command, even next to a good one such as "speed":1, so a
  // device is not left with half of a command. Values are test-encoded here too, which is why
  // 70000 for a uint16 fails before any write.
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {R"({"params":{"speed":1,"nope":2}})", "record \"rec\" of table \"tbl\" has no tag \"nope\""},
      {R"({"params":{"speed":1,"temp":2}})", "tag \"temp\" is not writable"},
      {R"({"params":[1,2]})", "the command's \"params\" must be an object of tag ids and values"},
      {R"({"params":{"speed":1,"run":70000}})",
       "tag \"run\": a coil takes true, false, 0 or 1, not 70000"},
      {R"({"params":{"run":true,"speed":70000}})",
       "tag \"speed\": value 70000 (raw 70000) does not fit uint16"},
      {R"("start")", "the command is not a JSON object"},
      {"", "the command is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto writes = CommandWrites(record, c.command);
    ASSERT_FALSE(writes);
    EXPECT_EQ(writes.error(), c.error);
  }
}

TEST(ModbusCommands, TagWriteTakesItsValueFromParams) {
  RecordPlan record = Record();
  auto write = TagWriteOf(record, R"({"id":"speed","name":"转速","params":12.5})");
  ASSERT_TRUE(write) << write.error();
  EXPECT_EQ(write->tag, record.Find("speed"));
  // The value is kept as sent, although the tag is a uint16. Rounding to a whole raw value is left
  // to the encoding at write time.
  EXPECT_EQ(write->value, 12.5);

  // Unlike a command, a tag write without a value has nothing to do, so missing and null "params"
  // are errors here.
  struct Case {
    const char* document;
    const char* error;
  } cases[] = {
      {R"({"id":"speed"})", "the write of tag \"speed\" carries no value in \"params\""},
      {R"({"id":"speed","params":null})",
       "the write of tag \"speed\" carries no value in \"params\""},
      {R"({"params":1})", "the tag write names no tag \"id\""},
      {R"({"id":"temp","params":1})", "tag \"temp\" is not writable"},
      {R"({"id":"ghost","params":1})", "record \"rec\" of table \"tbl\" has no tag \"ghost\""},
      {R"({"id":"speed","params":"fast"})", "tag \"speed\": a number is needed, not \"fast\""},
      {"12", "the tag write is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto refused = TagWriteOf(record, c.document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace modbusdrv
