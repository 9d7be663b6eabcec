// The test server's register map file and the lines it prints for write requests; the tests of
// the driver read their results from those lines, so a wrong line would hide a wrong write.
#include "tools/modbus-driver/server/register_map.h"

#include <modbus.h>

#include <gtest/gtest.h>

namespace modbustest {
namespace {

TEST(ModbusTestServerMap, ReadsAreasWithStartCountAndValues) {
  // "count" may exceed the number of values, and the rest is filled with zeros: 4 registers from
  // two values give 1234, 0xFFFE, 0, 0. Negative numbers are stored as two's complement, and coils
  // accept 1 as well as true.
  auto map = ParseRegisterMap(R"({"coils":{"start":5,"values":[true,false,1]},
      "holdingRegisters":{"start":100,"count":4,"values":[1234,-2]},
      "inputRegisters":{"values":[7]}})");
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->coils.start, 5u);
  EXPECT_EQ(map->coils.values, (std::vector<uint16_t>{1, 0, 1}));
  EXPECT_EQ(map->holding.start, 100u);
  EXPECT_EQ(map->holding.values, (std::vector<uint16_t>{1234, 0xFFFE, 0, 0}));
  EXPECT_EQ(map->input.values, (std::vector<uint16_t>{7}));
  EXPECT_TRUE(map->discrete_inputs.values.empty());

  modbus_mapping_t* m = NewMapping(*map);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start_registers, 100);
  EXPECT_EQ(m->nb_registers, 4);
  // The mapping's arrays are indexed from the start address, so index 0 is register 100 here and
  // tab_bits[2] is coil 7. The caller owns the mapping and must free it.
  EXPECT_EQ(m->tab_registers[0], 1234);
  EXPECT_EQ(m->tab_bits[2], 1);
  modbus_mapping_free(m);

  // The rows refuse, in turn, a value above 16 bits, a coil other than 0 or 1, more values than
  // "count", an area that runs past address 65535, and a document that is no object.
  for (const char* bad :
       {R"({"holdingRegisters":{"values":[70000]}})", R"({"coils":{"values":[2]}})",
        R"({"holdingRegisters":{"count":1,"values":[1,2]}})",
        R"({"holdingRegisters":{"start":65535,"count":2}})", "[]"}) {
    EXPECT_FALSE(ParseRegisterMap(bad)) << bad;
  }
}

TEST(ModbusTestServerMap, DescribesEveryWriteFunction) {
  // Each request starts at its function code, with big-endian fields after it. The printed number
  // is the digit 4 or 0 followed by address + 1 in at least four digits: address 10 gives 40011,
  // address 9999 gives 410000. Coils are packed lowest bit first, so 0x05 with three coils reads 1
  // 0 1. For 0x17 only the write half is described.
  struct Case {
    std::vector<uint8_t> pdu;
    const char* line;
  } cases[] = {
      {{0x06, 0x00, 0x00, 0x04, 0xD2}, "write holding 40001 = 1234"},
      {{0x06, 0x27, 0x0F, 0x00, 0x01}, "write holding 410000 = 1"},  // address 9999
      {{0x05, 0x00, 0x02, 0xFF, 0x00}, "write coil 00003 = 1"},
      {{0x05, 0x00, 0x02, 0x00, 0x00}, "write coil 00003 = 0"},
      {{0x10, 0x00, 0x0A, 0x00, 0x02, 0x04, 0x44, 0x9A, 0x50, 0x00},
       "write holding 40011 = 17562 20480"},
      {{0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}, "write coil 00001 = 1 0 1"},
      {{0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x02, 0x00, 0x09},
       "write holding 40005 = 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto write = ParseWrite(c.pdu.data(), static_cast<int>(c.pdu.size()));
    ASSERT_TRUE(write);
    EXPECT_EQ(Describe(*write), c.line);
  }
  // A read request is no write, so there is nothing to describe.
  const uint8_t read[] = {0x03, 0x00, 0x00, 0x00, 0x02};
  EXPECT_FALSE(ParseWrite(read, sizeof read));
  const uint8_t cut[] = {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x44};  // values missing
  EXPECT_FALSE(ParseWrite(cut, sizeof cut));
}

TEST(ModbusTestServerMap, WritesOutsideTheMapAreNotApplied) {
  RegisterMap map;
  map.holding = {10, std::vector<uint16_t>(4, 0)};
  map.coils = {0, std::vector<uint16_t>(2, 0)};
  modbus_mapping_t* m = NewMapping(map);
  ASSERT_NE(m, nullptr);
  // The braces hold whether it is a coil, the first address and the values. Holding covers 10 to
  // 13: two values from 12 end at 13 and fit, while two from 13 would need 14. All values must
  // fit, not just the first.
  EXPECT_TRUE(InMapping({false, 10, {1}}, *m));
  EXPECT_TRUE(InMapping({false, 12, {1, 2}}, *m));
  EXPECT_FALSE(InMapping({false, 13, {1, 2}}, *m));  // runs past the end
  EXPECT_FALSE(InMapping({false, 9, {1}}, *m));      // before the start
  EXPECT_TRUE(InMapping({true, 1, {1}}, *m));
  EXPECT_FALSE(InMapping({true, 2, {1}}, *m));
  modbus_mapping_free(m);
}

}  // namespace
}  // namespace modbustest
