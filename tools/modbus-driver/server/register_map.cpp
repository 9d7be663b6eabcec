// Reading the register map file, building the libmodbus mapping, describing write requests.
#include "register_map.h"

#include <modbus.h>

#include <fmt/format.h>
#include <algorithm>

#include <nlohmann/json.hpp>

namespace modbustest {
namespace {

using Json = nlohmann::json;

// Turns a JSON register map into libmodbus tables and decodes write requests for the log.
// ParseRegisterMap runs ParseArea for the four areas and stops at the first error; NewMapping then
// copies the checked values into a mapping. Separately, ParseWrite takes a request apart into a
// WriteRequest, which InMapping checks against the mapping and Describe prints. ParseArea returns
// an error text, or nullopt when the area is good or absent.
std::optional<std::string> ParseArea(const Json& doc, const char* key, bool bits, Area& area) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (!it->is_object()) return fmt::format("\"{}\" must be an object", key);
  Json start = it->value("start", Json(0)), values = it->value("values", Json::array());
  if (!start.is_number_integer() || start.get<int64_t>() < 0 || start.get<int64_t>() > 65535) {
    return fmt::format("\"{}.start\" must be an integer from 0 to 65535", key);
  }
  if (!values.is_array()) return fmt::format("\"{}.values\" must be a list", key);
  area.start = start.get<unsigned>();
  for (const auto& v : values) {
    bool ok = bits ? (v.is_boolean() || v == 0 || v == 1)
                   : (v.is_number_integer() && v.get<int64_t>() >= -32768 && v <= 65535);
    if (!ok) return fmt::format("\"{}.values\" holds {}, out of range", key, v.dump());
    // The cast keeps the low 16 bits, so -1 is stored as 65535.
    area.values.push_back(v.is_boolean() ? v.get<bool>() : static_cast<uint16_t>(v.get<int64_t>()));
  }
  Json count = it->value("count", Json(area.values.size()));
  // The sign is tested before the unsigned reads, where -1 would turn into a huge count. An area
  // may end exactly at 65536: start 65530 allows a count of 6 but not 7.
  if (!count.is_number_integer() || count.get<int64_t>() < 0 ||
      count.get<uint64_t>() < area.values.size() || area.start + count.get<uint64_t>() > 65536) {
    return fmt::format("\"{}.count\" must cover the values and end by 65536", key);
  }
  // This can only grow the list, as count is at least its size.
  area.values.resize(count.get<size_t>(), 0);
  return std::nullopt;
}

// Modbus sends the high byte first: 0x04 0xD2 gives 1234.
unsigned Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// 1-based reference number with its area digit in front: 40001 for holding register 0.
std::string Reference(int digit, unsigned address) {
  unsigned n = address + 1;
  // Holding address 9998 gives 49999; the next one needs five digits after the area digit and
  // gives 410000.
  if (n <= 9999) return fmt::format("{}{:04}", digit, n);
  return fmt::format("{}{:05}", digit, n);
}

}  // namespace

std::expected<RegisterMap, std::string> ParseRegisterMap(const std::string& json_text) {
  // With exceptions off, malformed text yields a discarded value, which is tested next.
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a JSON object");
  RegisterMap map;
  for (auto [key, bits, area] : {std::tuple<const char*, bool, Area*>{"coils", true, &map.coils},
                                 {"discreteInputs", true, &map.discrete_inputs},
                                 {"holdingRegisters", false, &map.holding},
                                 {"inputRegisters", false, &map.input}}) {
    if (auto err = ParseArea(doc, key, bits, *area)) return std::unexpected(*err);
  }
  return map;
}

modbus_mapping_t* NewMapping(const RegisterMap& map) {
  modbus_mapping_t* m = modbus_mapping_new_start_address(
      map.coils.start, map.coils.values.size(), map.discrete_inputs.start,
      map.discrete_inputs.values.size(), map.holding.start, map.holding.values.size(),
      map.input.start, map.input.values.size());
  if (m == nullptr) return nullptr;
  // The tables were sized from these same lists, so the copies fit. Bit values are 0 or 1 after
  // ParseArea and survive the narrowing to bytes.
  std::copy(map.coils.values.begin(), map.coils.values.end(), m->tab_bits);
  std::copy(map.discrete_inputs.values.begin(), map.discrete_inputs.values.end(),
            m->tab_input_bits);
  std::copy(map.holding.values.begin(), map.holding.values.end(), m->tab_registers);
  std::copy(map.input.values.begin(), map.input.values.end(), m->tab_input_registers);
  return m;
}

std::optional<WriteRequest> ParseWrite(const uint8_t* pdu, int length) {
  // The shortest writes have five bytes: function code, two for the address and two for the value.
  if (length < 5) return std::nullopt;
  WriteRequest w;
  w.address = Word(pdu + 1);
  switch (pdu[0]) {
    case 0x05:  // write single coil
      w.coils = true;
      // The on value 0xFF00 becomes 1, and 0 stays 0.
      w.values = {Word(pdu + 3) ? 1u : 0u};
      return w;
    case 0x06:  // write single register
      w.values = {Word(pdu + 3)};
      return w;
    case 0x0F: {  // write multiple coils
      unsigned count = Word(pdu + 3);
      // Six bytes come before the packed bits, which round up to whole bytes: 10 coils need 2, so
      // at least 8 in all.
      if (length < 6 + static_cast<int>((count + 7) / 8)) return std::nullopt;
      w.coils = true;
      // The lowest bit comes first: coil 9 of the request is bit 1 of the second data byte.
      for (unsigned i = 0; i < count; ++i) w.values.push_back((pdu[6 + i / 8] >> (i % 8)) & 1);
      return w;
    }
    case 0x10:    // write multiple registers
    case 0x17: {  // read/write multiple registers: the write part
      // Offset of the register count. A byte count follows it, so the data starts at at + 3: byte
      // 6 for 0x10 and byte 10 for 0x17.
      int at = pdu[0] == 0x10 ? 3 : 7;
      if (length < at + 3) return std::nullopt;
      // Bytes 1 and 2 hold the read address in this request, so the address taken above is
      // replaced.
      if (pdu[0] == 0x17) w.address = Word(pdu + 5);
      unsigned count = Word(pdu + at);
      if (length < at + 3 + static_cast<int>(count * 2)) return std::nullopt;
      for (unsigned i = 0; i < count; ++i) w.values.push_back(Word(pdu + at + 3 + 2 * i));
      return w;
    }
    default:
      return std::nullopt;
  }
}

// Coils 4 and 5 written as 1 and 0 read "write coil 00005 = 1 0".
std::string Describe(const WriteRequest& write) {
  std::string values;
  for (unsigned v : write.values) values += (values.empty() ? "" : " ") + std::to_string(v);
  return fmt::format("write {} {} = {}", write.coils ? "coil" : "holding",
                     Reference(write.coils ? 0 : 4, write.address), values);
}

bool InMapping(const WriteRequest& write, const modbus_mapping_t& mapping) {
  int start = write.coils ? mapping.start_bits : mapping.start_registers;
  int size = write.coils ? mapping.nb_bits : mapping.nb_registers;
  int first = static_cast<int>(write.address);
  // The whole range must fit: in an area of 100 from 0, two values at 98 do, two at 99 do not.
  return first >= start && first + static_cast<int>(write.values.size()) <= start + size;
}

}  // namespace modbustest
