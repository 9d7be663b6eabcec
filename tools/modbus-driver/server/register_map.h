// The register map modbus-test-server serves, read from a JSON file, and the one-line
// description of each write request it receives.
//
//   {"coils":            {"start": 0, "values": [true, false]},
//    "discreteInputs":   {"start": 0, "values": [1, 0, 1]},
//    "holdingRegisters": {"start": 0, "count": 100, "values": [1234, 0, 17562, 20480]},
//    "inputRegisters":   {"start": 0, "values": [220, 221]}}
//
// Every area is optional; `count` (at least the number of values) sizes an area beyond its
// values, which are zero there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

typedef struct _modbus_mapping_t modbus_mapping_t;

namespace modbustest {

struct Area {
  unsigned start = 0;
  std::vector<uint16_t> values;  // bits as 0 or 1
};

struct RegisterMap {
  Area coils, discrete_inputs, holding, input;
};

std::expected<RegisterMap, std::string> ParseRegisterMap(const std::string& json_text);

// A libmodbus mapping holding the map's values; free with modbus_mapping_free.
modbus_mapping_t* NewMapping(const RegisterMap& map);

// A write request: the area it writes, its first address and the values.
struct WriteRequest {
  bool coils = false;  // else holding registers
  unsigned address = 0;
  std::vector<unsigned> values;
};

// The write request whose PDU (function code first) is `pdu`; nullopt for other requests.
std::optional<WriteRequest> ParseWrite(const uint8_t* pdu, int length);

// "write holding 40001 = 1234" (every value written, space-separated; addresses as 1-based
// reference numbers: 0xxxx for coils, 4xxxx for holding registers).
std::string Describe(const WriteRequest& write);

// Whether the write lies inside the mapping (else the server answers an exception).
bool InMapping(const WriteRequest& write, const modbus_mapping_t& mapping);

}  // namespace modbustest
